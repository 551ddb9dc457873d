#include "cmd/client/params.h"
