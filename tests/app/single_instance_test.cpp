/*
 * Checks the per-display lock that keeps a second copy from running: with XDG_RUNTIME_DIR pointed
 * at a temporary folder, a second acquire on the same display throws and names the holder's
 * process id. Another display is let in, and a lock file left by a process that no longer exists
 * is taken over.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/scoped_env.h"
#include "support/test_data.h"

namespace velquarin::app {
namespace {

TEST(SingleInstance, ASecondCopyOnTheDisplayIsRefusedWithTheHoldersProcess) {
  test::TempDir runtime;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  env.set("DISPLAY", ":5");
  auto first = SingleInstance::acquire();
  try {
    // ":5.0" counts as the same display as DISPLAY=":5", so the lock this process already holds
    // refuses it.
    SingleInstance::acquire(":5.0");
    FAIL() << "a second copy on the same display was let in";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Velquarin already runs on display :5.0 (process " + std::to_string(getpid()) +
                                         "); this copy exits so that text is not typed twice");
  }
  // Another display is another keyboard.
  EXPECT_NO_THROW(SingleInstance::acquire(":6"));
  // Releasing the first holder frees display :5 for a fresh acquire.
  first.reset();
  EXPECT_NO_THROW(SingleInstance::acquire());
}

TEST(SingleInstance, TheLockFileOfADeadProcessIsTakenOver) {
  test::TempDir runtime;
  test::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const auto file = runtime.path() / "velquarin" / "instance-9";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "4194000\n";  // no such process holds it
  auto lock = SingleInstance::acquire(":9");
  // Taking the file over rewrites it with this process's id.
  EXPECT_EQ(test::readAll(file), std::to_string(getpid()) + "\n");
}

}  // namespace
}  // namespace velquarin::app
