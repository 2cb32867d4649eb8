// Starts the core library over a resources folder and lists the blendshape sets that the head pipeline offers.
//
// Usage: list_resources RESOURCES

#include <tarnwick/tarnwick.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s RESOURCES\n", argv[0]);
        return 2;
    }
    if (initTarnwick("list_resources", argv[1]) != 0) {
        char error[256];
        getLastError(error, sizeof error);
        fprintf(stderr, "Cannot start the library over %s: %s\n", argv[1], error);
        return 1;
    }
    unsigned int count = 0;
    const char* const* names = getAvailableBlendshapesList(HEAD_PIPELINE, &count);
    for (unsigned int i = 0; i < count; ++i)
        printf("%s\n", names[i]);
    releaseTarnwick();
    return count > 0 ? 0 : 1;
}
