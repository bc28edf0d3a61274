// Anchor of the inference library, so that the library exists whatever
// topics it holds; every topic lives in its own source beside this one.
namespace tovrel {
int infer_library_anchor() { return 0; }
}  // namespace tovrel
