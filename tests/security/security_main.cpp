// Watches everything logged while the tests run: no password of the tests
// may appear in it.
#include <gtest/gtest.h>

#include "security_support.h"

namespace {

class TSecretWatch : public ::testing::Environment {
public:
    void SetUp() override { LogCapture::Install(); }
    void TearDown() override { ExpectNoSecretIn(LogCapture::Lines(), "the log"); }
};

[[maybe_unused]] const auto *const g_watch = ::testing::AddGlobalTestEnvironment(new TSecretWatch);

} // namespace
