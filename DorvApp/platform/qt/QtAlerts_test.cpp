#include "platform/qt/QtAlerts.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <memory>

#include "testing/QtTestSupport.h"

namespace dorv::platform {
namespace {

// Answers the alert that is about to open with a key; what it showed (the
// buttons' titles, then its two texts) fills in as it opens.
std::shared_ptr<QStringList> answerWith(Qt::Key key) {
  auto titles = std::make_shared<QStringList>();
  QTimer::singleShot(0, [titles, key] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    for (QAbstractButton* b : box->buttons()) titles->push_back(b->text());
    titles->push_back(box->text() + QLatin1Char('|') + box->informativeText());
    QTest::keyClick(box, key);
  });
  return titles;
}

TEST(QtAlertsTest, TheFirstButtonIsTheDefaultAndEscapeCloses) {
  testing::ensureApp();
  QtAlerts alerts;
  const Alert alert{QStringLiteral("重新授权辅助功能？"),
                    QStringLiteral("第一行\n第二行"),
                    {QStringLiteral("重新授权"), QStringLiteral("取消")}};
  const auto shown = answerWith(Qt::Key_Return);
  EXPECT_EQ(alerts.run(alert), 0) << "Return presses the default, first button";
  EXPECT_EQ(*shown, (QStringList{"重新授权", "取消", "重新授权辅助功能？|第一行\n第二行"}));
  answerWith(Qt::Key_Escape);
  EXPECT_EQ(alerts.run(alert), 1) << "Escape answers with the closing button";
}

}  // namespace
}  // namespace dorv::platform
