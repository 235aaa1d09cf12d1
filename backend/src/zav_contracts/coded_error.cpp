#include "zav_contracts/coded_error.h"
