// Which processes hold a named mapping, where the system does not tell: nobody can say.
#include "MappingHolders.h"

int FindMappingHolders(LPCSTR, CMappingHolder*, int) { return -1; }
