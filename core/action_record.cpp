/*
 * Reads and writes the fields of the fixed action block in place, located by the offsets in
 * action_fields. Texts are zero-filled spans ending in at least one NUL, and integers are four
 * little-endian bytes. FromBytes copies a stored block in, and SetText and SetInt change one field
 * each. ClearUnusedFields wipes the blocks that the record's own type does not use.
 */
#include "core/action_record.h"

#include <algorithm>
#include <cstring>

namespace vlm {

std::optional<ActionRecord> ActionRecord::FromBytes(std::span<const std::uint8_t> block) {
  if (block.size() != kSize) {
    return std::nullopt;
  }
  ActionRecord record;
  std::copy(block.begin(), block.end(), record.bytes_.begin());
  return record;
}

std::string ActionRecord::Text(ActionTextField field) const {
  const auto* begin = reinterpret_cast<const char*>(bytes_.data() + field.offset);
  // The NUL is searched only within the field's width, so a field without one stops at its width
  // and never runs into the next field.
  const auto* end = static_cast<const char*>(std::memchr(begin, 0, field.width));
  return std::string(begin, end ? end : begin + field.width);
}

bool ActionRecord::SetText(ActionTextField field, std::string_view text) {
  // At most width-1 bytes are kept, so at least one NUL always follows; a 300-byte text in a
  // 260-byte field keeps at most 259 bytes.
  std::size_t length = std::min(text.size(), field.width - 1);
  const bool whole = length == text.size();
  if (!whole) {
    // Never leave half a UTF-8 sequence at the end of a field.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  std::uint8_t* out = bytes_.data() + field.offset;
  std::memset(out, 0, field.width);
  std::memcpy(out, text.data(), length);
  return whole;
}

std::int32_t ActionRecord::Int(ActionIntField field) const {
  const std::uint8_t* in = bytes_.data() + field.offset;
  // Assembled byte by byte, so the value is little-endian on any host and needs no alignment.
  const std::uint32_t value = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 |
                              std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
  return static_cast<std::int32_t>(value);
}

void ActionRecord::SetInt(ActionIntField field, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  std::uint8_t* out = bytes_.data() + field.offset;
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

void ActionRecord::ClearUnusedFields() {
  struct Span {
    std::size_t begin, end;
    bool (*usedBy)(std::int32_t);
  };
  // The blocks of the layout after ProfileName and ActionType, by the types that use them.
  static constexpr Span kSpans[] = {
      {260, 520, [](std::int32_t t) { return t == kActionPrint; }},
      {520, 780,
       [](std::int32_t t) { return t >= kActionSaveAsFile && t <= kActionRunApplication; }},
      {780, 1040, [](std::int32_t t) { return t == kActionSaveAsFile; }},
      {1040, 1064,
       [](std::int32_t t) { return t >= kActionSaveAsFile && t <= kActionRunApplication; }},
      {1064, 2936, [](std::int32_t t) { return t == kActionFtp; }},
      {2936, 5552, [](std::int32_t t) { return t == kActionEmail; }},
      {5552, kSize, [](std::int32_t t) { return t == kActionRunApplication; }},
  };
  const std::int32_t type = ActionType();
  if (type < kActionPrint || type > kActionRunApplication) {
    return;  // a type we do not know: its data is not ours to drop
  }
  // A span is zeroed when the current type does not use it. For example, an FTP record (3) keeps
  // 520-1040 minus the save folder, 1040-1064 and 1064-2936, and loses the printer, save folder,
  // mail and application blocks. ProfileName and ActionType in 0-260 are never touched.
  for (const Span& span : kSpans) {
    if (!span.usedBy(type)) {
      std::fill(bytes_.begin() + span.begin, bytes_.begin() + span.end, 0);
    }
  }
}

std::string ActionKey(std::string_view profileName, std::string_view actionName) {
  std::string key(profileName);
  key += kActionKeySeparator;
  key += actionName;
  return key;
}

}  // namespace vlm
