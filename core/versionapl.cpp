// The version record of the application software.
#include "versionapl.h"

const char AppSwVer::Name[] = "Application Software for VEX2/AM437x";
const char AppSwVer::Version[] = "1.0.00_beta4";
const char AppSwVer::Date[] = "2018-03-27";
const char AppSwVer::Copyright[] = "(c) 2018 VEX2 gateway firmware. All rights reserved.";
