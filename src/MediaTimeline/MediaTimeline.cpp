// Implementation arrives with the timeline itself.
#include "VRNMediaTimeline.h"
