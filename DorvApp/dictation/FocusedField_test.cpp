// The focused field on the fake accessibility bus: failed lookups logged
// under the caller's word (or not at all), and the same control found again.
#include "dictation/FocusedField.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "platform/fake/Fakes.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

using platform::FakeAccessibility;
using platform::FakeAccessibleElement;

class FocusedFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before `log` is destroyed.
    setLogSinkForTests([this](std::string_view line) { log.emplace_back(line); });
    accessibility.focused = field;
  }
  void TearDown() override { setLogSinkForTests(nullptr); }

  FakeAccessibility accessibility;
  std::shared_ptr<FakeAccessibleElement> field = std::make_shared<FakeAccessibleElement>();
  // Holds `accessibility` by reference, so it is declared after it: members are built in
  // declaration order and destroyed in reverse.
  FocusedField focused{accessibility};
  std::vector<std::string> log;
};

TEST_F(FocusedFieldTest, AFailedLookupIsLoggedAndReadsAsNoElement) {
  // `field` is still set as focused here, so the null below is due to the error code and not to an
  // absent element.
  accessibility.lookupError = 7;
  EXPECT_EQ(focused.element(), nullptr);
  accessibility.busEnabled = false;
  EXPECT_EQ(focused.element(QStringLiteral("selectedText")), nullptr);
  // The empty word logs nothing, which is why three failed lookups leave two lines.
  EXPECT_EQ(focused.element(QString()), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"[dorv] AX focused error=7 trusted=1\n",
                                           "[dorv] AX selectedText error=7 trusted=0\n"}));
  accessibility.lookupError = 0;
  accessibility.busEnabled = true;
  log.clear();
  EXPECT_EQ(focused.element(), field);
  accessibility.focused = nullptr;
  EXPECT_EQ(focused.element(), nullptr);
  EXPECT_TRUE(log.empty()) << "nothing focused is no error";
}

TEST_F(FocusedFieldTest, ValuesAndTheSameControlFoundAgain) {
  field->valueText = QStringLiteral("你好");
  EXPECT_EQ(FocusedField::value(field.get()), QStringLiteral("你好"));
  EXPECT_EQ(FocusedField::value(nullptr), std::nullopt);

  // Neither object sets an identity, so both carry the default one and must count as the same
  // control although their addresses differ.
  FakeAccessibleElement sameControl;  // another proxy of the same object
  EXPECT_TRUE(focused.isFocused(sameControl));
  FakeAccessibleElement other;
  other.id.path = QStringLiteral("/org/a11y/atspi/accessible/2");
  EXPECT_FALSE(focused.isFocused(other));
  // With no focus the lookup yields null, which has to be tested before an identity is read from
  // it.
  accessibility.focused = nullptr;
  EXPECT_FALSE(focused.isFocused(sameControl));
}

}  // namespace
}  // namespace dorv
