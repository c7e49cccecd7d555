// The capture devices offered as microphone choices.
#pragma once

#include <string>
#include <vector>

namespace velquarin::audio {

struct InputDevice {
  std::string id;          // the source name: what IAudioCapture::start and the "microphone" setting take
  std::string name;        // the source's description; may be empty
  bool isDefault = false;  // the server's default source
};

// The sound server's sources that are microphones (monitors of outputs are
// left out), in the order the server lists them. Runs on the calling thread
// and gives up after a few seconds when the server does not answer; any
// failure gives a shorter or empty list, never an exception.
std::vector<InputDevice> listInputDevices();

}  // namespace velquarin::audio
