#pragma once
// The local wall-clock time, as the console user reads it.
#include <ctime>

namespace velmora::platform {

struct timeOfDay {
  int hour = 0;  // 0..23
  int minute = 0;
  int second = 0;
};

timeOfDay localTimeOfDay();

// `t` broken down in the local time zone; all zero should the system fail.
// Safe to call from many threads at once.
std::tm localCalendarTime(std::time_t t);

}  // namespace velmora::platform
