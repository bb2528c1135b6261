/* The ML-KEM sources reference this symbol from their non-deterministic entry
 * points. We call only the deterministic (_derand) ones, but the symbol must
 * still resolve; it draws from libsodium's generator. */
#include <stddef.h>
#include <stdint.h>
#include <sodium.h>

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
    randombytes_buf(output, n);
    return 0;
}
