/*
 * Holds the four-character codes that property addresses carry as scope and selector, in three
 * groups: scopes, device properties and stream properties. All are compile-time constants, so they
 * can serve as case labels and be compared without text handling. A small helper turns a code back
 * into text for logs.
 */
#pragma once

#include "assistant/Types.h"

namespace CMIO::DPA::Camera::Properties {

inline constexpr std::uint32_t globalScope = fourCharCode("glob");
inline constexpr std::uint32_t inputScope = fourCharCode("inpt");
inline constexpr std::uint32_t outputScope = fourCharCode("outp");

// Device properties.
inline constexpr std::uint32_t streamConfiguration = fourCharCode("slay");
inline constexpr std::uint32_t hogMode = fourCharCode("oink");
inline constexpr std::uint32_t deviceMaster = fourCharCode("pmnh");
inline constexpr std::uint32_t excludeNonDALAccess = fourCharCode("ixna");
inline constexpr std::uint32_t deviceIsRunningSomewhere = fourCharCode("gone");
inline constexpr std::uint32_t clientSyncDiscontinuity = fourCharCode("pmcs");

// Stream properties.
inline constexpr std::uint32_t formatDescriptions = fourCharCode("pfta");
// The trailing space is the fourth character and belongs to the code.
inline constexpr std::uint32_t formatDescription = fourCharCode("pft ");
inline constexpr std::uint32_t frameRates = fourCharCode("nfr#");
inline constexpr std::uint32_t frameRate = fourCharCode("nfrt");
inline constexpr std::uint32_t noDataTimeout = fourCharCode("pmn1");
inline constexpr std::uint32_t noDataEventCount = fourCharCode("pmn3");
inline constexpr std::uint32_t deviceSyncTimeout = fourCharCode("pmn2");
inline constexpr std::uint32_t endOfData = fourCharCode("pmed");
inline constexpr std::uint32_t deck = fourCharCode("deck");
inline constexpr std::uint32_t deckFrameNumber = fourCharCode("tcod");
inline constexpr std::uint32_t deckCueing = fourCharCode("cuec");

/// Four characters of a code, for log lines.
struct CodeText {
    char text[5];
};
// Takes the code apart from the top byte down: 0x676C6F62 gives 'g', 'l', 'o', 'b'. The closing 0
// lets the text go to %s; used as a temporary, it lasts until the full expression ends.
inline CodeText codeText(std::uint32_t code)
{
    return {{static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
             static_cast<char>(code), 0}};
}

} // namespace CMIO::DPA::Camera::Properties
