// dorv-model-check <id> <marker>: loads a freshly downloaded model once, in a
// process of its own, so that a model which makes sherpa-onnx end its process
// ends only this one. The core runs it after every download that needs it.
#include "models.h"

#if defined(__SANITIZE_THREAD__)
// This process runs nothing of ours but the load: what the thread sanitizer
// would see is onnxruntime's uninstrumented thread pool, and a report would
// turn a good model into a failed check.
extern "C" const char* __tsan_default_options();  // the sanitizer runtime asks for it
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
#endif

int main(int argc, char** argv) { return dorv::models::check_main(argc, argv); }
