#pragma once

// The camera plug-in's messages to the assistant, and the assistant's answers and notices. Every message is one
// packet that starts with the 24-byte header below; integers are little-endian, fields packed. A descriptor in the
// body stands for a file descriptor that travels beside the packet: the k-th descriptor that is not null is the
// k-th descriptor of SCM_RIGHTS. A port descriptor is null when its name is 0, an out-of-line one when its size is
// 0; addresses are always 0.

#include <cstdint>

namespace plumora::ipc::plugin {

inline constexpr const char* serviceName = "com.apple.cmio.DPA.Plumora";

inline constexpr size_t headerSize = 24;
inline constexpr size_t largestRequest = 8192;

// Header fields.
inline constexpr size_t bitsOffset = 0;
inline constexpr size_t sizeOffset = 4;
inline constexpr size_t remotePortOffset = 8;
inline constexpr size_t localPortOffset = 12;
inline constexpr size_t voucherOffset = 16;
inline constexpr size_t idOffset = 20;
inline constexpr size_t descriptorCountOffset = 24;
inline constexpr size_t firstDescriptorOffset = 28;

inline constexpr std::uint32_t complexBit = 0x80000000u;
inline constexpr std::uint32_t remoteDispositionMask = 0x1f;

inline constexpr size_t portDescriptorSize = 12;
inline constexpr size_t outOfLineDescriptorSize = 16;
inline constexpr std::uint8_t portDescriptorType = 0;
inline constexpr std::uint8_t outOfLineDescriptorType = 1;

// Port dispositions.
inline constexpr std::uint8_t sendRight = 17;
inline constexpr std::uint8_t sendOnceRight = 18;
inline constexpr std::uint8_t copySendRight = 19;
inline constexpr std::uint8_t makeSendRight = 20;

/// The data-representation record before the inline data of requests and replies.
inline constexpr std::uint8_t ndrRecord[8] = {0, 0, 0, 0, 1, 0, 0, 0};
inline constexpr size_t ndrSize = 8;

enum RequestId : std::int32_t {
    connectId = 1984,
    disconnectId,
    getDeviceStatesId,
    getPropertiesId,
    setPropertyStateId,
    getPropertyStateId,
    getControlsId,
    setControlId,
    processRS422CommandId,
    startStreamId,
    stopStreamId,
    getControlListId,
    startDeckThreadsId,
    stopDeckThreadsId,
    deckPlayId,
    deckStopId,
    deckJogId,
    deckCueToId,
};
inline constexpr std::int32_t firstRequestId = connectId;
inline constexpr std::int32_t lastRequestId = deckCueToId;
inline constexpr std::int32_t replyIdOffset = 100;
/// A client port's end, delivered as if it were a message on that port.
inline constexpr std::int32_t noSendersId = 70;

enum NoticeId : std::int32_t {
    deviceStatesChangedId = 0,
    controlStatesChangedId = 1,
    propertyStatesChangedId = 2,
    frameArrivedId = 3,
};
inline constexpr std::uint32_t noticeBits = sendOnceRight;
inline constexpr size_t frameArrivedSize = 144;

// Return codes of error replies.
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t badId = -303;
inline constexpr std::int32_t badArguments = -304;
inline constexpr std::int32_t typeError = -300;
inline constexpr std::int32_t connectFailed = -1;
inline constexpr std::int32_t noDevice = static_cast<std::int32_t>(0xE00002C0u);

inline constexpr size_t errorReplySize = 36;
inline constexpr size_t returnCodeOffset = 32;

/// Four-character codes, as the protocol's property selectors, scopes and error codes are written.
constexpr std::uint32_t fourCharCode(const char (&code)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr std::uint32_t inputScope = fourCharCode("inpt");

} // namespace plumora::ipc::plugin
