// How the insertion modes write a text view's content and a paste check's
// verdict for a person reading a failed run.
#include "selftest/InsertionModes.h"

#include <gtest/gtest.h>

#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

TEST(InsertionModesText, QuotedTextsAndVerdicts) {
  const struct {
    QString text, quoted;
  } cases[] = {
      {QString(), QStringLiteral("\"\"")},
      {QStringLiteral("Dorv 上屏自测：你好，世界。"), QStringLiteral("\"Dorv 上屏自测：你好，世界。\"")},
      {QStringLiteral("say \"hi\" \\ bye"), QStringLiteral("\"say \\\"hi\\\" \\\\ bye\"")},
      {QStringLiteral("a\nb\tc\rd"), QStringLiteral("\"a\\nb\\tc\\rd\"")},
      {QStringLiteral("x") + QChar(0x1B) + QChar(0x7F) + QStringLiteral("🚀"), QStringLiteral("\"x\\u001b\\u007f🚀\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(InsertionModes::quoted(c.text), c.quoted) << c.text.toStdString();

  EXPECT_EQ(InsertionModes::verdictText({}), QStringLiteral("(nil, ok)"));
  EXPECT_EQ(InsertionModes::verdictText({QStringLiteral("只看到\"一部分\""), Injector::Result::unknown}),
            QStringLiteral("(\"只看到\\\"一部分\\\"\", unknown)"));
  EXPECT_EQ(InsertionModes::verdictText({QStringLiteral("x"), Injector::Result::undelivered}),
            QStringLiteral("(\"x\", undelivered)"));
}

}  // namespace
}  // namespace dorv
