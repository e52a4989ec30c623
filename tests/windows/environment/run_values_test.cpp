// The run values that a child takes from the environment it inherited: accepted only in the
// form in which a parent makes them, so that none can lead the target directory elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "environment/run_values.h"
#include "tests/windows/environment/variables.h"

namespace {

// Runs checkInheritedRunValues in a googletest death-test process once for each table row and
// judges it by exit code and stderr. A row names one variable and the value to give it, or nullptr
// to remove it. The test body first sets all three run values to valid texts and then applies the
// row, so a refusal can come only from that row. A null stop expects exit code 0 and silence;
// otherwise exit code 2 and the given message are expected.
struct RunValueRow {
  const char* name;
  const wchar_t* variable;
  const wchar_t* value;  // nullptr: absent
  const char* stop;      // the message's regular expression, or nullptr when accepted
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of RunValueRow.
void PrintTo(const RunValueRow& row, std::ostream* os) { *os << row.name; }

class InheritedRunValues : public ::testing::TestWithParam<RunValueRow> {};

// The anchors in these patterns require the message to be the whole of stderr, so further output
// also fails the row.
const char kRandom[] = "^Error, the run value TOLMAR_ONEFILE_RANDOM is not the eleven-character word that a parent writes\\.\n$";
const char kTimeUs[] = "^Error, the run value TOLMAR_ONEFILE_TIME_US is not the six digits that a parent writes\\.\n$";
const char kStart[] = "^Error, the run value TOLMAR_ONEFILE_START is not the decimal time that a parent writes\\.\n$";

TEST_P(InheritedRunValues, AreAcceptedOnlyInTheParentsForm) {
  const RunValueRow& row = GetParam();
  envtest::VariableScope env;
  // Every other run value in its valid form, so that only the row's value decides.
  env.set(L"TOLMAR_ONEFILE_START", L"133485408000000000");
  env.set(L"TOLMAR_ONEFILE_TIME_US", L"000005");
  env.set(L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGrI");
  if (row.value == nullptr) env.remove(row.variable);
  else env.set(row.variable, row.value);
  // The call returns when the values are accepted, and a death-test statement that merely returns
  // counts as a failure; std::exit(0) turns acceptance into an exit code that can be checked.
  EXPECT_EXIT(
      {
        checkInheritedRunValues();
        std::exit(0);
      },
      ::testing::ExitedWithCode(row.stop == nullptr ? 0 : 2), row.stop == nullptr ? "^$" : row.stop);
}

// Most bad rows keep the right length so that only a character can be at fault: "+00005" has six
// characters and "IQHFT9/QGrI" eleven. The length rows use valid characters only, such as ten or
// twelve for the random word.
INSTANTIATE_TEST_SUITE_P(
    Values, InheritedRunValues,
    ::testing::Values(
        RunValueRow{"all_as_a_parent_makes_them", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGrI", nullptr},
        RunValueRow{"random_with_both_extra_characters", L"TOLMAR_ONEFILE_RANDOM", L"a-b_c-d_e-f", nullptr},
        RunValueRow{"random_absent_is_made_afresh", L"TOLMAR_ONEFILE_RANDOM", nullptr, nullptr},
        RunValueRow{"time_us_absent_is_made_afresh", L"TOLMAR_ONEFILE_TIME_US", nullptr, nullptr},
        RunValueRow{"random_leading_out_of_temp", L"TOLMAR_ONEFILE_RANDOM", L"x\\..\\..\\..\\..\\evil", kRandom},
        RunValueRow{"random_with_a_slash", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9/QGrI", kRandom},
        RunValueRow{"random_with_a_dot", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9.QGrI", kRandom},
        RunValueRow{"random_one_short", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGr", kRandom},
        RunValueRow{"random_one_long", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGrIx", kRandom},
        RunValueRow{"random_not_ascii", L"TOLMAR_ONEFILE_RANDOM", L"IQHFT9HQGr\u00e9", kRandom},
        RunValueRow{"time_us_with_a_separator", L"TOLMAR_ONEFILE_TIME_US", L"00\\005", kTimeUs},
        RunValueRow{"time_us_with_dots", L"TOLMAR_ONEFILE_TIME_US", L"..\\..", kTimeUs},
        RunValueRow{"time_us_five_digits", L"TOLMAR_ONEFILE_TIME_US", L"00005", kTimeUs},
        RunValueRow{"time_us_signed", L"TOLMAR_ONEFILE_TIME_US", L"+00005", kTimeUs},
        RunValueRow{"time_us_arabic_indic_digits", L"TOLMAR_ONEFILE_TIME_US", L"\u0660\u0660\u0660\u0660\u0660\u0665", kTimeUs},
        RunValueRow{"start_with_a_letter", L"TOLMAR_ONEFILE_START", L"13348540800000000x", kStart},
        RunValueRow{"start_too_long", L"TOLMAR_ONEFILE_START", L"123456789012345678901", kStart}),
    [](const ::testing::TestParamInfo<RunValueRow>& info) { return std::string(info.param.name); });

}  // namespace
