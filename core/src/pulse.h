// The sound-server backend of the audio seam, on libpulse (PulseAudio, or
// PipeWire's pulse server). Each host is one connection with its own threaded
// main loop; the devices and streams made through it keep the connection
// alive. Devices are the server's sources: a monitor of an output lists no
// input configuration, and a device's name is the source's description.
// Streams record 32-bit floats (or 16-bit integers) at the source's own rate
// and channel count, stay on their source (never moved to another one) and
// report its removal, or the loss of the server, as a stream error. Every
// wait on the server is bounded.
#pragma once

#include <memory>

#include "audio.h"

namespace dorv::pulse {

// Connects to the server named by the usual client settings (PULSE_SERVER,
// the session's socket); never starts one. A failed connection still gives a
// host: its enumeration fails with the reason and it has no default input.
std::unique_ptr<audio::Host> connect();

}  // namespace dorv::pulse
