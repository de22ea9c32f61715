// Reading the command line into SortSettings. A word is a label when it starts
// with '-' and its second byte is not a digit; anything else is an argument.
// The first bad word ends parsing, after its one message.
#pragma once

#include "command_line/settings.h"

#include <cstdint>

namespace zav_sort {

// 0 when every word was accepted, -1 after the first error's message, or
// parse_no_memory after the no-memory message when a file name could not be
// copied.
constexpr int parse_no_memory = -2;
int parse_arguments(int argc, const char* const* argv, SortSettings& settings);

int is_label(const char* word);

// -1 (after its message) when the label before position k has no argument.
int require_argument(int argc, const char* const* argv, int k);

// 0 when `text` reads as an integer, else -1 after its message.
int read_long_argument(const char* text, std::int32_t& field);

// strtol-style base-10 reading clamped to 32 bits; stores the value even when
// it rejects the text. 1 when accepted: the value is not 0 or the text spells 0.
int read_long(const char* text, std::int32_t& field);

// 1 when the text is empty or made only of '+', '-', '0', 'e' and '.'.
int is_zero_text(const char* text);

} // namespace zav_sort
