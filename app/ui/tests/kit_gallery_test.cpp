// The kit gallery rendered offscreen in every palette and language; the pictures go to
// $TORVANE_SHOTS when it is set.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "common/testing/checkout.h"

namespace {

// An unknown palette or language is refused with a clear error, and no picture is written.
TEST(KitGallery, RefusesUnknownPaletteAndLanguage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  // Each error is matched as a substring of the standard error, so the shorter rows leave out the
  // list of valid names. "Dark" proves that palette names are case-sensitive, and the last row
  // pairs a bad language with a valid palette so that only the language can cause the refusal.
  const struct {
    QStringList args;
    const char* error;
  } cases[] = {
      {{"--palette", "sepia"}, "kit_gallery: unknown palette \"sepia\" (light, dark or midnight)"},
      {{"--palette", "Dark"}, "kit_gallery: unknown palette \"Dark\""},
      {{"--lang", "fr"}, "kit_gallery: unknown language \"fr\" (ko, en, zh, zh_Hant or ja)"},
      {{"--lang", "zh_Hans", "--palette", "dark"}, "kit_gallery: unknown language \"zh_Hans\""},
  };
  for (const auto& c : cases) {
    const QString file = tmp.path() + "/shot.png";
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    proc.setProcessEnvironment(env);
    // The gallery runs as a program of its own, so its exit code, standard error and picture file
    // are all the test can see of it.
    proc.start(QString::fromStdString(torvane::testkit::binary_dir() + "/app/ui/kit_gallery"),
               c.args + QStringList{"--shot", file});
    // False also when the program could not be started, not only after 60 seconds; the checks
    // below would then read the state of a process that never ran.
    ASSERT_TRUE(proc.waitForFinished(60000)) << c.args.join(' ').toStdString();
    EXPECT_NE(proc.exitCode(), 0) << c.args.join(' ').toStdString();
    EXPECT_TRUE(proc.readAllStandardError().contains(c.error)) << c.error;
    EXPECT_FALSE(QFile::exists(file)) << c.args.join(' ').toStdString();
  }
}

TEST(KitGallery, RendersInEveryPaletteAndLanguage) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString shots = qEnvironmentVariableIsSet("TORVANE_SHOTS") ? qEnvironmentVariable("TORVANE_SHOTS") : tmp.path();
  QDir().mkpath(shots);
  struct Palette {
    const char* name;
    // Opaque ARGB: QImage::pixel returns the alpha byte too, so a value without the leading FF
    // would match no background pixel.
    QRgb background;
  } palettes[] = {{"light", 0xFFF6F5F1}, {"dark", 0xFF17161F}, {"midnight", 0xFF0E1524}};
  for (const Palette& p : palettes) {
    for (const char* lang : {"ko", "en", "zh", "zh_Hant", "ja"}) {
      const QString file = QStringLiteral("%1/kit_gallery_%2_%3.png").arg(shots, p.name, lang);
      // $TORVANE_SHOTS may still hold the picture of an earlier run, which would pass the checks
      // below even if this run wrote nothing.
      QFile::remove(file);
      QProcess proc;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("QT_QPA_PLATFORM", "offscreen");
      proc.setProcessEnvironment(env);
      proc.start(QString::fromStdString(torvane::testkit::binary_dir() + "/app/ui/kit_gallery"),
                 {"--palette", p.name, "--lang", lang, "--shot", file});
      ASSERT_TRUE(proc.waitForFinished(60000)) << p.name << " " << lang;
      EXPECT_EQ(proc.exitCode(), 0) << proc.readAllStandardError().toStdString();
      QImage img(file);
      ASSERT_FALSE(img.isNull()) << file.toStdString();
      EXPECT_EQ(img.size(), QSize(1180, 940));
      // The window's corner shows the palette's background; the controls paint other colours.
      EXPECT_EQ(img.pixel(img.width() - 3, img.height() - 3), p.background) << p.name;
      int other = 0;
      // Every seventh pixel both ways gives 169 columns by 135 rows, 22815 samples. More than 2000
      // of them, about 9 percent, must differ from the background, which an empty window in the
      // right colour cannot reach.
      for (int y = 0; y < img.height(); y += 7)
        for (int x = 0; x < img.width(); x += 7)
          if (img.pixel(x, y) != p.background) ++other;
      EXPECT_GT(other, 2000) << p.name << " " << lang;
    }
  }
}

}  // namespace
