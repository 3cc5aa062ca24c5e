// Stored profile and action records, section buffers and placeholder texts: nothing here may
// crash, read out of bounds or break the round trips the store relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/action_record.h"
#include "core/placeholders.h"
#include "core/profile_record.h"
#include "core/profiles.h"

namespace {

// Aborts on a failed property so that the fuzzer reports it as a crash.
void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Round trip: input that does not parse is skipped, and a record that formats without error must
// parse back equal to the original.
void Profile(std::string_view text) {
  const auto record = vlm::ParseProfileRecord(text);
  if (!record) {
    return;
  }
  const vlm::FormattedProfile formatted = vlm::FormatProfileRecord(*record);
  if (formatted.error.empty()) {
    Check(vlm::ParseProfileRecord(formatted.text) == record);
  }
}

void Action(std::string_view scrambled) {
  const auto record = vlm::DecodeActionValue(scrambled);
  if (!record) {
    return;
  }
  // Every decoded text field must fit the width declared for it in action_fields.
  Check(record->ProfileName().size() <= vlm::action_fields::ProfileName.width);
  Check(record->MailMessage().size() <= vlm::action_fields::MailMessage.width);
  Check(record->ApplicationParameters().size() <= vlm::action_fields::ApplicationParameters.width);
  vlm::ActionRecord copy = *record;
  copy.ClearUnusedFields();
  Check(copy.ProfileName() == record->ProfileName());
  Check(copy.ActionType() == record->ActionType());
  // A 300-character subject must be refused, yet the next check expects the subject to hold 259
  // characters afterwards, so the refusal still stores a cut-down value.
  Check(!copy.SetMailSubject(std::string(300, 'x')));
  Check(copy.MailSubject().size() == 259);
}

void Section(std::string_view buffer) {
  vlm::SectionWalk walk(buffer);
  std::size_t keys = 0;
  // An empty key ends the walk; more keys than buffer bytes means the walk stopped moving forward,
  // and the check aborts instead of looping forever.
  for (std::string key = vlm::NextSectionKey(walk); !key.empty(); key = vlm::NextSectionKey(walk)) {
    Check(key.find('=') == std::string::npos);
    Check(++keys <= buffer.size());
  }
}

void Placeholders(std::string_view text) {
  vlm::PlaceholderValues values;
  values.ipAddress = "10.0.0.1";
  values.computerName = "PC/%yr";
  values.userName = "..";
  values.epochSeconds = 4102444800;  // past the 32-bit range
  // Output must stay strictly shorter than size, so for size 1 only an empty result passes.
  for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{260}, std::size_t{1040}}) {
    const std::string out = vlm::ExpandPlaceholders(text, values, size);
    Check(out.size() < size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the target and the rest is its input; for example, byte 6 gives 6 % 4 = 2
  // and goes to Section. Empty input has no selector byte, so it returns above.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Profile(input);
      break;
    case 1:
      Action(input);
      break;
    case 2:
      Section(input);
      break;
    default:
      Placeholders(input);
      break;
  }
  return 0;
}
