#pragma once
// The backup section's texts in the current language, chosen when a binding reads them.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app {

class BackupTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  enum Key {
    ReadingStatus,
    CheckNow,
    AddFolder,
    AutoBackup,
    On,
    Off,
    FilesBackedUp,
    TargetDevice,
    NotChosen,
    RightNow,
    WhereTo,
    BrowseBackups,
    BrowseHint,
    TargetNone,
    Choose,
    Change,
    DialogTitle,
    Searching,
    MyDevices,
    SharedWithMe,
    NothingFound,
    NothingFoundHint,
    Back,
    Cancel,
    Close,
    SearchAgain,
    SearchHint,
    DeletedNote,
    NoMatch,
    NothingBackedUp,
    Kept,
    OriginalGone,
    FoldersLabel,
    EntireDrive,
    NoFolders,
    NoFoldersHint,
    BadgeDenied,
    BadgePartial,
    BadgeMissing,
    Exclude,
    OpenPermissions,
    PermissionsHint,
    RemoveTitle,
    DriveTitle,
    DriveText,
    AddAnyway,
  };
  Q_ENUM(Key)

  static BackupTexts* create(QQmlEngine*, QJSEngine*) { return new BackupTexts; }
  Q_INVOKABLE static QString text(Key key);
  // "Couldn't reach the backup service.\n" and the error.
  Q_INVOKABLE static QString unreachable(const QString& error);
  Q_INVOKABLE static QString folderCount(int n);  // tile 1's sub text
  Q_INVOKABLE static QString fileUnit(int n);     // tile 2's unit
  Q_INVOKABLE static QString left(int n);         // tile 4's sub text
  Q_INVOKABLE static QString targetLine(const QString& host, const QString& share);
  Q_INVOKABLE static QString removeText(const QString& name);

 private:
  BackupTexts() = default;
};

}  // namespace torvane::app
