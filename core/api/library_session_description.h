// The session description record of the library's one session: the offer the signalling
// client sends and the answer it reads, shared with the data transport. It lives beside the
// PRI context and is touched under the PRI lock, like the context itself.
#pragma once

#include "core/transport/vsdp.h"

namespace vorna::api {

// The record; the caller holds the PRI lock (quil_pri_ctxt_lock).
quil_vsdp_session* librarySessionDescription();

// Takes the values of the session tag into the offer (the tag, the key-scrambling pads) and
// the endpoint advertisement, and tells the PRI context which AES-GCM ciphers this side
// enables (an open that times out reads them); locks itself.
void offerFromPriContext();

// Hands what the answer negotiated (media types offered and accepted, whether and for how
// long the host keeps the session through a loss, and the subsession tag a resume hands back)
// to the PRI context, which the session reads once signalling is open; locks itself.
void negotiatedToPriContext();

// Clears the record (a new session starts from an empty description) but for the hook that
// hands an SPI the host asks for to the data manager; locks itself.
void clearSessionDescription();

// Wipes the keys the record holds: the copy of the broker's key, the media keys of the offer,
// of the answer and of what was negotiated, the key-scrambling pads, and the session and
// subsession tags of the offer. The rest stays for the next session, which fills them again.
// Locks itself while the PRI module runs.
void wipeSessionDescriptionKeys();

}  // namespace vorna::api
