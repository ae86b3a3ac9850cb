/*
 * Generates a fresh provisioning pair: the enclave's record and the matching
 * record of the outside parties (bridge firmware, dump tool), with new random
 * keys and new P-256 key pairs.
 */
#ifndef YV_TOOLS_PROVISIONING_GENERATOR_H
#define YV_TOOLS_PROVISIONING_GENERATOR_H

#include <string>

struct provisioning_pair {
    std::string enclave;
    std::string outside;
};

/* `test_only` marks both records as test material in their header. False only
 * when the random source or a key computation fails. */
bool provisioning_generate(bool test_only, provisioning_pair* pair);

#endif
