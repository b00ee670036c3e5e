// The seam bound to the linked core library.
#include <gtest/gtest.h>
#include <QTemporaryDir>

#include "AppDelegate.h"
#include "Core.h"
#include "CoreApi.h"
#include "dorv.h"
#include "testing/QtTestSupport.h"

namespace dorv {
namespace {

TEST(RealCoreApi, ReportsTheLibrarysVersion) {
  EXPECT_EQ(realCoreApi().abi_version(), dorv_abi_version());
  EXPECT_EQ(realCoreApi().abi_version(), (DORV_ABI_MAJOR << 16) | DORV_ABI_MINOR);
  realCoreApi().string_free(nullptr);
}

TEST(RealCoreApi, ACoreComesUpAndGoesDownCleanly) {
  testing::ensureApp();
  QTemporaryDir config;
  qputenv("DORV_CONFIG_DIR", QFile::encodeName(config.path()));
  auto core = Core::create(realCoreApi());
  ASSERT_NE(core, nullptr);
  EXPECT_NE(core->handle(), nullptr);
  core.reset();
  // Joined threads leave the task list as soon as the kernel reaps them.
  EXPECT_TRUE(testing::waitUntil([] { return coreThreadsAlive().isEmpty(); }, 5000))
      << coreThreadsAlive().join(',').toStdString();
}

}  // namespace
}  // namespace dorv
