// Whether the sound server answers and offers a microphone: a short,
// synchronous libpulse exchange (no thread, no event loop), never starting a
// server. Monitor sources (the sound of an output) are no microphone.
#pragma once

namespace dorv::platform::pulse {

// `unanswered`: the server was still answering when the time ran out.
enum class SoundServer { hasSource, noSource, unreachable, unanswered };

SoundServer probeSoundServer(int timeoutMs = 300);

}  // namespace dorv::platform::pulse
