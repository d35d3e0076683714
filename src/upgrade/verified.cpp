/*
 * Turns the end of an upgrade run into a statement of what was confirmed about the written flash.
 * VerifiedFor picks the level from target and outcome, and VerifiedKeyword and VerifiedPhrase
 * spell that level. GuaranteeKeyword and GuaranteePhrase work on stored words and go through those
 * two, so a record and a fresh run read alike.
 */
#include "upgrade/verified.h"

#include "upgrade/maintenance.h"

namespace varlo {

namespace {
constexpr const char* kFlashCrcPhrase = "flash CRC confirmed by the unit";
// Never "verified": nothing compared the control panel's flash with the image.
constexpr const char* kAcknowledgedPhrase = "pages acknowledged (the control panel cannot check its flash)";
constexpr const char* kNonePhrase = "nothing confirmed";
constexpr const char* kVersionConfirmedPhrase = "version confirmed";
}  // namespace

Verified VerifiedFor(int target, bool done) {
  // Tested before the target, so a run that did not succeed claims neither a CRC nor
  // acknowledgements.
  if (!done) return Verified::None;
  return target == kPanelTargetIndex ? Verified::AcknowledgedOnly : Verified::FlashCrc;
}

const char* VerifiedKeyword(Verified verified) {
  switch (verified) {
    case Verified::FlashCrc: return "flash-crc";
    case Verified::AcknowledgedOnly: return "acknowledged-only";
    case Verified::None: break;
  }
  return "none";
}

const char* VerifiedPhrase(Verified verified) {
  switch (verified) {
    case Verified::FlashCrc: return kFlashCrcPhrase;
    case Verified::AcknowledgedOnly: return kAcknowledgedPhrase;
    case Verified::None: break;
  }
  return kNonePhrase;
}

std::string GuaranteeKeyword(std::string_view word) {
  if (word == "flash CRC") return VerifiedKeyword(Verified::FlashCrc);
  if (word == "page acknowledgements") return VerifiedKeyword(Verified::AcknowledgedOnly);
  if (word == "version confirmed") return kVersionConfirmedKeyword;
  // A keyword passes through unchanged, so a second call alters nothing: "flash CRC" gives
  // "flash-crc", and that gives "flash-crc" again.
  return std::string(word);
}

std::string GuaranteePhrase(std::string_view keyword) {
  for (Verified verified : {Verified::None, Verified::FlashCrc, Verified::AcknowledgedOnly})
    if (keyword == VerifiedKeyword(verified)) return VerifiedPhrase(verified);
  if (keyword == kVersionConfirmedKeyword) return kVersionConfirmedPhrase;
  return std::string(keyword);
}

}  // namespace varlo
