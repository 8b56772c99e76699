#include "hearth/log.hpp"
