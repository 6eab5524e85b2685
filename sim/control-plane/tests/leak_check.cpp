// LeakSanitizer's exit check in these test programs, which run grpc clients and servers side by side.
//
// Under heavy load the exit check sometimes finds one OpenSSL per-thread error state (904 bytes) that a
// grpc thread allocated after a failed TLS handshake or a dropped connection and that the thread's exit
// did not free, because the thread ended after OpenSSL's own exit cleanup. The allocation has no stack
// beyond libcrypto (built without frame pointers), so it can only be matched by its allocator.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:CRYPTO_zalloc\n";
}
