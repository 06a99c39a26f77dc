// ThreadSanitizer's suppressions for camview, built in only under ThreadSanitizer.
//
// The distribution's cpp-httplib is not built for the sanitizer. Its function-local statics (the
// set of request methods it checks every request line against, for one) are initialised once by
// whichever worker thread comes first and then read by the others through the compiler's inline
// check of the guard, which the sanitizer cannot see from uninstrumented code; the reads of such
// an object by another worker are then reported as races. What the interceptors see called from
// inside that library is therefore not reported; camview's own code stays checked in full.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
