#include "app/chat/ai/rule_hook_claude.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace torvane::app::chat {

namespace {

constexpr QFileDevice::Permissions kOwnerRw = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kOwnerRwx = kOwnerRw | QFileDevice::ExeOwner;

// Written whole or not at all, with the given permissions from the start.
void writeFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions perms) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly) || !f.setPermissions(perms) || f.write(bytes) != bytes.size() || !f.commit()) {
    throw std::runtime_error("cannot write " + path.toStdString() + ": " + f.errorString().toStdString());
  }
  if (!QFile::setPermissions(path, perms)) throw std::runtime_error("cannot set the mode of " + path.toStdString());
}

// A word for sh: in single quotes, each single quote closed, escaped and reopened.
QString shellQuote(const QString& s) {
  QString q = s;
  q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  return QLatin1Char('\'') + q + QLatin1Char('\'');
}

QByteArray script(const QString& curl, const QString& dir, const QString& endpoint, const QString& socket) {
  // curl writes the reply as it comes; an HTTP error (-f), no host or a cut reply ends it with
  // another code than 0, and the engine then takes the failure text on standard error.
  const QStringList lines = {
      QStringLiteral("#!/bin/sh"),
      QStringLiteral("# torvane rule-enforcement hook (generated - do not edit)."),
      QStringLiteral("# Forwards the PreToolUse payload on stdin to the host judge byte-for-byte and"),
      QStringLiteral("# echoes the reply; the token is read from the header file, never passed as an argument."),
      shellQuote(curl) + (socket.isEmpty() ? QString() : QStringLiteral(" --unix-socket ") + shellQuote(socket)) +
          QStringLiteral(" -s -f -m 86340 -X POST -H 'Content-Type: application/json; charset=utf-8' -H @") +
          shellQuote(dir + QStringLiteral("/qo_rule_hook.hdr")) + QStringLiteral(" --data-binary @- ") +
          shellQuote(endpoint) + QStringLiteral(" && exit 0"),
      QStringLiteral("cat ") + shellQuote(dir + QStringLiteral("/qo_rule_hook_fail.txt")) + QStringLiteral(" 1>&2"),
      QStringLiteral("exit 2"),
  };
  return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

}  // namespace

QString ClaudeHookAdapter::folderOf(const QString& storeDir) { return storeDir + QStringLiteral("/rule_hook"); }

QString ClaudeHookAdapter::keyOf(const QString& threadId) {
  if (threadId.isEmpty()) return QStringLiteral("any");
  return QString::fromLatin1(QCryptographicHash::hash(threadId.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

QCoro::Task<QStringList> ClaudeHookAdapter::install(RuleHookInstall in) {
  const QString dir = folderOf(in.storeDir);
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot create " + dir.toStdString());
  QFile::setPermissions(dir, kOwnerRwx);
  const QString curlPath = curl.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("curl")) : curl;
  if (curlPath.isEmpty()) throw std::runtime_error("curl이 없어 규칙 훅을 설치할 수 없습니다");
  writeFile(dir + QStringLiteral("/qo_rule_hook_fail.txt"), QByteArray(kFailText), kOwnerRw);
  writeFile(dir + QStringLiteral("/qo_rule_hook.hdr"), ("X-QO-Hook-Token: " + in.token + QLatin1Char('\n')).toUtf8(),
            kOwnerRw);
  const QString key = in.fileKey.isEmpty() ? keyOf(in.threadId) : in.fileKey;
  const QString scriptPath = dir + QStringLiteral("/qo_rule_hook_") + key + QStringLiteral(".sh");
  writeFile(scriptPath, script(curlPath, dir, in.endpoint, in.socket), kOwnerRwx);
  nlohmann::ordered_json hook;
  hook["type"] = "command";
  hook["command"] = shellQuote(scriptPath).toStdString();
  hook["timeout"] = 86400;
  nlohmann::ordered_json entry;
  entry["matcher"] = in.allTools ? "*" : "Bash|PowerShell";
  entry["hooks"] = nlohmann::ordered_json::array({hook});
  nlohmann::ordered_json settings;
  settings["hooks"]["PreToolUse"] = nlohmann::ordered_json::array({entry});
  const QString settingsPath = dir + QStringLiteral("/qo_hook_settings_") + key + QStringLiteral(".json");
  writeFile(settingsPath, QByteArray::fromStdString(settings.dump(2)) + '\n', kOwnerRw);
  co_return QStringList{QStringLiteral("--settings"), settingsPath};
}

}  // namespace torvane::app::chat
