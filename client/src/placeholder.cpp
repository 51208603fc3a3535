#include "tunnel/capabilities.hpp"
