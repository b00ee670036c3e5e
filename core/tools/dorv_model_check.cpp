// dorv-model-check <id> <marker>: loads a freshly downloaded model once, in a
// process of its own, so that a model which makes sherpa-onnx end its process
// ends only this one. The core runs it after every download that needs it.
#include "models.h"

int main(int argc, char** argv) { return dorv::models::check_main(argc, argv); }
