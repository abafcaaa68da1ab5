// The build stamp of an executable built outside a git checkout.
extern const char kBuildStamp[];
const char kBuildStamp[] = "";
