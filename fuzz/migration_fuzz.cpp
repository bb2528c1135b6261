// Migration statements as a rotation notice delivers them: decoded, then
// verified against the key the contact had pinned (Alice's).
#include "fixtures.hpp"
#include "fuzz.hpp"

using namespace wendlar;
using namespace wendlar::fuzz;

FUZZ_TARGET(data, size) {
    const ByteView input = input_view(data, size);
    const auto statement = decode_migration(input);
    FUZZ_CHECK(statement.has_value() == (input.size() == kMigrationStatementSize));
    if (!statement) return 0;
    FUZZ_CHECK(encode_migration(*statement) == Bytes(input.begin(), input.end()));

    const PublicKey& pinned = alice().public_key();
    const auto new_key = verify_migration(*statement, pinned);
    if (new_key) {
        // Only a statement from the pinned key, signed by both keys, moves the pin.
        FUZZ_CHECK(statement->old_public == pinned && *new_key == statement->new_public);
        const Bytes message = concat({as_bytes(kMigrationMessageLabel), statement->old_public, statement->new_public});
        FUZZ_CHECK(verify_ed25519(statement->old_public, message, statement->old_signature));
        FUZZ_CHECK(verify_ed25519(statement->new_public, message, statement->new_signature));
    }
    // Against any other pinned key it never verifies.
    FUZZ_CHECK(!verify_migration(*statement, bob().public_key()) || statement->old_public == bob().public_key());
    return 0;
}
