// The start-up image's close event, in process: its name comes from the run's random value,
// so that nobody can make it before the run, and an object that holds the name already - a
// squatter's event, set in advance or not, or another kind of object - is never taken.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "launcher/splash_window.h"
#include "tests/windows/environment/variables.h"

using envtest::VariableScope;

namespace {

constexpr wchar_t kRandom[] = L"IQHFT9HQGrI";
constexpr wchar_t kName[] = L"Local\\tarvex-splash-IQHFT9HQGrI";

bool isSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

class SplashEvent : public ::testing::Test {
 protected:
  void SetUp() override { env.set(L"TOLMAR_ONEFILE_RANDOM", kRandom); }
  VariableScope env;
};

TEST_F(SplashEvent, IsNamedAfterTheRunsRandomValueAndStartsUnset) {
  wchar_t name[64] = {};
  HANDLE event = createSplashCloseEvent(name, 64);
  ASSERT_NE(event, nullptr) << GetLastError();
  EXPECT_STREQ(name, kName);
  EXPECT_FALSE(isSet(event));
  // The application's side, as tarvex_splash_close() does it.
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(SetEvent(opened));
  CloseHandle(opened);
  EXPECT_TRUE(isSet(event));
  CloseHandle(event);
}

// A run that has no random value yet makes it here, and its target directory then shares it.
TEST_F(SplashEvent, MakesTheRunsRandomValueWhenThereIsNone) {
  env.remove(L"TOLMAR_ONEFILE_RANDOM");
  wchar_t name[64] = {};
  HANDLE event = createSplashCloseEvent(name, 64);
  ASSERT_NE(event, nullptr) << GetLastError();
  const auto random = envtest::win32Value(L"TOLMAR_ONEFILE_RANDOM");
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(random->size(), 11u);
  EXPECT_EQ(std::wstring(name), L"Local\\tarvex-splash-" + *random);
  CloseHandle(event);
}

// Whatever holds the name first keeps it to itself: no event, and the squatter's object is as
// it was (a set event stays set, an unset one is not set by anybody).
TEST_F(SplashEvent, NameHeldAlreadyGivesNoEvent) {
  struct Squatter {
    const char* label;
    HANDLE (*make)();
    bool isEvent, setInAdvance;
  };
  const Squatter squatters[] = {
      {"event set in advance", [] { return CreateEventW(nullptr, TRUE, TRUE, kName); }, true, true},
      {"event not set", [] { return CreateEventW(nullptr, TRUE, FALSE, kName); }, true, false},
      {"auto-reset event set in advance", [] { return CreateEventW(nullptr, FALSE, TRUE, kName); }, true, true},
      {"mutex", [] { return CreateMutexW(nullptr, FALSE, kName); }, false, false},
  };
  for (const Squatter& squatter : squatters) {
    SCOPED_TRACE(squatter.label);
    HANDLE held = squatter.make();
    ASSERT_NE(held, nullptr) << GetLastError();
    wchar_t name[64] = {};
    HANDLE event = createSplashCloseEvent(name, 64);
    EXPECT_EQ(event, nullptr);
    if (event != nullptr) CloseHandle(event);
    if (squatter.isEvent) EXPECT_EQ(isSet(held), squatter.setInAdvance);
    CloseHandle(held);
  }
  // Once the squatter is gone the name is free again.
  wchar_t name[64] = {};
  HANDLE event = createSplashCloseEvent(name, 64);
  EXPECT_NE(event, nullptr);
  if (event != nullptr) CloseHandle(event);
}

}  // namespace
