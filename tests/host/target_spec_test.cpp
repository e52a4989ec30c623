// The rules for a launcher's own target directory spec, and the names of dead runs' directories
// that its last part makes (the reclaim's side of the same rule).
#include <gtest/gtest.h>

#include <string>

#include "attached_data/target_spec.h"

using attached_format::SpecStatus;

namespace {

// Drops everything but the status, so a case asserts only which rule decided the outcome.
SpecStatus check(const std::u16string& spec, bool cache = false) {
  return attached_format::checkTargetSpec(spec.data(), spec.size(), cache).status;
}

// What the tool's refusals (tests/host/link_test.cpp) do not show: the specs that pass.
TEST(TargetSpec, AcceptsEveryRootAndPerRunToken) {
  for (const std::u16string spec :
       {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"{temp}\\x_{pid}", u"{CACHE_DIR}\\MyCo\\run_{TIME}",
        u"{HOME}\\runs\\{RANDOM}", u"{PROGRAM_DIR}\\r_{TIME_US}", u"C:\\runs\\{PID}{RANDOM}",
        u"\\\\server\\share\\runs\\x_{PID}"}) {
    EXPECT_EQ(check(spec), SpecStatus::Ok) << std::string(spec.begin(), spec.end());
  }
  // A last part that is the same on each run passes only with the cache flag, as the next line
  // shows.
  EXPECT_EQ(check(u"{CACHE_DIR}\\MyCo"), SpecStatus::NoPerRunToken);
  EXPECT_EQ(check(u"{CACHE_DIR}\\MyCo", true), SpecStatus::Ok);
  // The cache flag is set so that the missing token cannot be what refuses this spec.
  EXPECT_EQ(check(u"D:", true), SpecStatus::NoNamePart);
  // A token cannot stand for the share name, even though the last part has its own {PID}.
  EXPECT_EQ(check(u"\\\\server\\{PID}\\x_{PID}"), SpecStatus::Relative);
  EXPECT_EQ(check(u"\\\\server\\share"), SpecStatus::NoNamePart);
  // This spec has no root and no token either, so the length must be judged before both.
  EXPECT_EQ(check(std::u16string(1100, u'a')), SpecStatus::TooLong);
}

struct NameCase {
  const char16_t* spec;
  const char16_t* name;
  bool matches;
  // 0 means the id is not compared: the name is refused, or the spec has no {PID}.
  uint32_t processId;
};

class RunNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RunNameTest, RecognisesExactlyTheNamesTheLastPartMakes) {
  const std::u16string spec = GetParam().spec;
  uint32_t id = 0;
  bool hasId = false;
  // Matching starts at the last part, so the root and folders before it play no role and names are
  // given bare.
  const bool matched = attached_format::matchRunName(spec.data(), attached_format::lastPartBegin(spec.data(), spec.size()),
                                                     spec.size(), GetParam().name, &id, &hasId);
  EXPECT_EQ(matched, GetParam().matches);
  if (matched && GetParam().processId) {
    EXPECT_TRUE(hasId);
    EXPECT_EQ(id, GetParam().processId);
  }
}

// The refused onefile rows each break one thing: a leading zero in the id, five digits for
// {TIME_US} instead of six, ten characters for {RANDOM} instead of eleven, and 4294967296, one
// more than 32 bits hold. In r12345678, {TIME_US} takes the last six digits, 345678, which leaves
// 12 for {PID}.
const NameCase kNameCases[] = {
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_812_000005_IQHFT9HQGrI", true, 812},
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_0812_000005_IQHFT9HQGrI", false, 0},
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_812_00005_IQHFT9HQGrI", false, 0},
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_812_000005_IQHFT9HQGr", false, 0},
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4294967296_000005_IQHFT9HQGrI", false, 0},
    {u"{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}", u"onefile_4294967295_000005_IQHFT9HQGrI", true, 4294967295u},
    // Tokens side by side: the digits of {PID} end where the rest still matches.
    {u"C:\\runs\\r{PID}{TIME_US}", u"r12345678", true, 12},
    {u"C:\\runs\\r{PID}-{TIME}", u"r77-1234567", true, 77},
    {u"C:\\runs\\r{PID}-{TIME}", u"r77-", false, 0},
    {u"{HOME}\\app\\Run.{RANDOM}", u"Run.abcdefghijk", true, 0},
    {u"{HOME}\\app\\Run.{RANDOM}", u"run.abcdefghijk", false, 0},
    {u"{HOME}\\app\\Run.{RANDOM}", u"Run.abcdefghij=", false, 0},
};

INSTANTIATE_TEST_SUITE_P(TargetSpec, RunNameTest, ::testing::ValuesIn(kNameCases));

}  // namespace
