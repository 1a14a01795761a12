// Stand-in until the data store reader lands: no file carries a data store.
#include "core/datastore.h"

std::vector<uint8_t> core::DataStore::Get(const char*) { return {}; }
