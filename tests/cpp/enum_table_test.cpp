/*
 * Checks the mapping between an enum and its text using a small Mode enum. The entries feed a
 * constexpr table, an enum_table overload ties that table to the type, and the conversions under
 * test are then called with Mode alone. Some checks run at compile time, the others cover round
 * trips, near misses and error messages.
 */
#include "vt/enum_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace demo {

enum class Mode { Fast, Careful, Off };
inline constexpr vt::EnumEntry<Mode> kModeEntries[] = {
    {Mode::Fast, "FAST", "fast"}, {Mode::Careful, "CAREFUL", "careful mode"}, {Mode::Off, "OFF", "off"}};
inline constexpr vt::EnumTable<Mode> kModeTable{"Mode", kModeEntries};
// Only the parameter's type matters, so it has no name. Being in the enum's own namespace lets
// argument-dependent lookup find this overload from a call with a Mode.
constexpr const vt::EnumTable<Mode>& enum_table(Mode) { return kModeTable; }

}  // namespace demo

using demo::Mode;

static_assert(vt::TabledEnum<Mode>);
// A static_assert proves the lookup usable in constant expressions; a runtime check would not.
static_assert(vt::to_text(Mode::Careful) == "careful mode");

TEST(EnumTable, TextAndBackForEveryEntry) {
  for (const auto& e : vt::table_of<Mode>().entries) {
    EXPECT_EQ(vt::to_text(e.value), e.text);
    EXPECT_EQ(vt::from_text<Mode>(e.text), e.value);
    EXPECT_EQ(vt::try_from_text<Mode>(e.text), e.value);
  }
}

TEST(EnumTable, MatchesTextExactly) {
  // The member name and case variants are not the value.
  for (const char* text : {"FAST", "Fast", "fast ", "", "careful"})
    EXPECT_FALSE(vt::try_from_text<Mode>(text).has_value()) << text;
}

// The messages follow Python's repr: text holding a single quote is wrapped in double quotes, and
// a newline is shown as a backslash and n.
TEST(EnumTable, UnknownTextRaisesValueErrorInPythonsWords) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"slow", "'slow' is not a valid Mode"},
      {"it's", "\"it's\" is not a valid Mode"},
      {"a\nb", "'a\\nb' is not a valid Mode"},
  };
  for (const auto& c : cases) {
    try {
      vt::from_text<Mode>(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const vt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(EnumTable, ValueOutsideTheTableIsAnError) {
  try {
    // A scoped enum has int as its underlying type, so 7 is a legal Mode value even though no
    // enumerator has it.
    vt::to_text(static_cast<Mode>(7));
    ADD_FAILURE() << "no error";
  } catch (const vt::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "7 is not a valid Mode");
  }
}
