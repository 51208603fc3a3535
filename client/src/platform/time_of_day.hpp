#pragma once
// The local wall-clock time of day, as the console user reads it.

namespace velmora::platform {

struct timeOfDay {
  int hour = 0;  // 0..23
  int minute = 0;
  int second = 0;
};

timeOfDay localTimeOfDay();

}  // namespace velmora::platform
