#pragma once
// Vocabulary of the WebRTC session's signalling and input messages. The core's WebRTC connection
// puts the same texts on the wire, so they must match it byte for byte (letter case included).
// Inline variables: one object per name for the whole program.

#include <array>
#include <string_view>

namespace vorna::app::signalling {

inline constexpr std::string_view kAuthenticationMethod = "authentication-method";
inline constexpr std::string_view kAuthenticationData = "authentication-data";
inline constexpr std::string_view kOAuthParameters = "oauth-parameters";
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kHelloResp = "hello-resp";
inline constexpr std::string_view kAuthenticate = "authenticate";
inline constexpr std::string_view kAuthenticateResp = "authenticate-resp";
inline constexpr std::string_view kGetTurnCredentials = "get-turn-credentials";
inline constexpr std::string_view kGetTurnCredentialsResp = "get-turn-credentials-resp";
inline constexpr std::string_view kGetResources = "get-resources";
inline constexpr std::string_view kGetResourcesResp = "get-resources-resp";
inline constexpr std::string_view kGetResourcesList = "get-resources-list";
inline constexpr std::string_view kAllocate = "allocate";
inline constexpr std::string_view kAllocateResp = "allocate-resp";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kAuthError = "auth-error";
inline constexpr std::string_view kWebRtcSdp = "webrtc-sdp";
inline constexpr std::string_view kWebRtcCandidate = "webrtc-candidate";
inline constexpr std::string_view kInitiate = "initiate";
inline constexpr std::string_view kInitiateResp = "initiate-resp";
inline constexpr std::string_view kState =
    "state";  // received data event carrying the host display state
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kMouse = "mouse";          // type of every mouse input event
inline constexpr std::string_view kMouseMove = "mousemove";  // mouse event: pointer moved
inline constexpr std::string_view kMouseDown = "mousedown";  // mouse event: button pressed
inline constexpr std::string_view kMouseUp = "mouseup";      // mouse event: button released
inline constexpr std::string_view kScroll = "scroll";        // mouse event: wheel turned
inline constexpr std::string_view kKeyboard =
    "keyboard";  // type of every keyboard input event, both directions
inline constexpr std::string_view kKeyToggleDown = "keytoggledown";  // keyboard event: key pressed
inline constexpr std::string_view kKeyToggleUp = "keytoggleup";      // keyboard event: key released
inline constexpr std::string_view kEvent = "event";  // type of the secure-attention event
inline constexpr std::string_view kCtrlAltDel =
    "ctrl-alt-del";  // name of the secure-attention event
inline constexpr std::string_view kBlur = "blur";
inline constexpr std::string_view kMessageMalformed = "message-malformed";
inline constexpr std::string_view kSignalingErrorPeerNotFound = "signaling-error-peer-not-found";
inline constexpr std::string_view kKvmAuthenticationError = "kvm-authentication-error";
inline constexpr std::string_view kKvmMessageParsingError = "kvm-message-parsing-error";
inline constexpr std::string_view kUnexpectedStateError = "unexpected-state-error";
inline constexpr std::string_view kInvalidConfiguration = "invalid-configuration";

// Every name, in declaration order.
inline constexpr std::array<std::string_view, 40> kAllNames = {
    kAuthenticationMethod,
    kAuthenticationData,
    kOAuthParameters,
    kHello,
    kHelloResp,
    kAuthenticate,
    kAuthenticateResp,
    kGetTurnCredentials,
    kGetTurnCredentialsResp,
    kGetResources,
    kGetResourcesResp,
    kGetResourcesList,
    kAllocate,
    kAllocateResp,
    kError,
    kAuthError,
    kWebRtcSdp,
    kWebRtcCandidate,
    kInitiate,
    kInitiateResp,
    kState,
    kResize,
    kHeartbeat,
    kMouse,
    kMouseMove,
    kMouseDown,
    kMouseUp,
    kScroll,
    kKeyboard,
    kKeyToggleDown,
    kKeyToggleUp,
    kEvent,
    kCtrlAltDel,
    kBlur,
    kMessageMalformed,
    kSignalingErrorPeerNotFound,
    kKvmAuthenticationError,
    kKvmMessageParsingError,
    kUnexpectedStateError,
    kInvalidConfiguration,
};

}  // namespace vorna::app::signalling
