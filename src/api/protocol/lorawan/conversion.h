#pragma once

// Conversion between the frame message and the codec's frame, and the frame operations that
// components call on a message: MIC, FRMPayload encryption, fresh data frames, and the data rate
// of metadata and transmission settings in the band's form.

#include <cstdint>
#include <memory>
#include <vector>

#include "api/protocol/lorawan/lorawan.crv.h"
#include "lorawan/band/band.h"
#include "lorawan/identifiers.h"
#include "lorawan/mac_commands.h"
#include "lorawan/payload.h"
#include "lorawan/phy_payload.h"
#include "utils/errors/result.h"

namespace crv::api::protocol::lorawan {

namespace codec = ::crv::lorawan;

// The codec frame of the message: header and payload case converted, the first (up to) four MIC
// bytes. Never fails; with no payload case the codec frame has no payload and will not encode.
codec::PHYPayload PHYPayload(const Message& m);

// The encoded frame; empty when the codec refuses to encode it.
std::vector<std::uint8_t> PHYPayloadBytes(const Message& m);

// The message of a codec frame. Never fails: payloads of an unexpected kind give empty cases, and
// frame types 6 and 7 no case. The rvalue form moves byte strings instead of copying them.
Message MessageFromPHYPayload(const codec::PHYPayload& p);
Message MessageFromPHYPayload(codec::PHYPayload&& p);

// An empty MACPayload for anything but a codec MACPayload (null included).
MACPayload MACPayloadFromPayload(const codec::Payload* p);
// From a clear codec join accept, or from the bytes of an encrypted one (whose plain fields are
// then read from the same bytes when they happen to parse); empty for anything else.
JoinAcceptPayload JoinAcceptPayloadFromPayload(const codec::Payload* p);

// The codec payload of each case; null for a case that holds no message.
std::unique_ptr<codec::Payload> Payload(const Message_MACPayload& c);
std::unique_ptr<codec::Payload> Payload(const Message_JoinRequestPayload& c);
std::unique_ptr<codec::Payload> Payload(const Message_JoinAcceptPayload& c);

// The codec command of a MAC command; its payload bytes travel through the codec untouched,
// whatever the command's layout.
codec::MACCommand CodecMACCommand(const MACCommand& c);

// Computes the MIC with the codec and stores it; on error the message is unchanged.
crv::Status SetMIC(Message& m, const codec::AES128Key& key);
// A mismatch is the invalid-argument error "Uplink not valid: Invalid MIC".
crv::Status ValidateMIC(const Message& m, const codec::AES128Key& key);
// The FRMPayload cipher (its own inverse). On FPort 0 the result is read as MAC commands, which
// the message does not carry, so its FRMPayload ends empty. On error the message is unchanged.
crv::Status EncryptFRMPayload(Message& m, const codec::AES128Key& key);
crv::Status DecryptFRMPayload(Message& m, const codec::AES128Key& key);

// Makes the message a fresh unconfirmed data frame (major R1, zero MIC, empty MACPayload) and
// returns the MACPayload to fill.
MACPayload& InitUplink(Message& m);
MACPayload& InitDownlink(Message& m);

bool IsConfirmed(const Message& m);

// The band data rate that a metadata message describes. On a data-rate parse error the record
// still holds the modulation "LORA".
struct LoRaWANDataRate {
  codec::band::DataRate data_rate;
  Error error;
};
LoRaWANDataRate GetLoRaWANDataRate(const Metadata& md);

// Sets modulation and data rate ("LORA") or bit rate ("FSK"); any other modulation text changes
// nothing. Never fails.
crv::Status SetDataRate(TxConfiguration& tx, const codec::band::DataRate& dr);

}  // namespace crv::api::protocol::lorawan
