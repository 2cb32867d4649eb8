// Feeds arbitrary bytes to the JSON configuration readers: the resource lists of a pipeline subtype, the eye
// recolouring parameters and the animated-face pipeline's options. The first byte chooses the reader and, for the
// lists, the subtype asked for.

#include "config/AnimatedFacePipelineParameters.h"
#include "config/PipelineSubtypes.h"
#include "config/RecoloringEyesParameters.h"

#include "base/Check.h"
#include "test_support/FuzzerLogs.h"

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const subtypes[] = {"head", "head/base", "", "base", "a/b/c"};
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::vector<std::string> haircuts, blendshapes;
    // The lists refuse what they cannot read by their result; the eye parameters throw for arrays of the wrong
    // length, the pipeline's options for a value of the wrong kind.
    switch (data[0] % 4) {
    case 0: getResourcesForPipelineSubtype(stream, subtypes[data[0] / 4 % 5], &haircuts, &blendshapes); break;
    case 1: getDefaultResourcesForPipelineSubtype(stream, subtypes[data[0] / 4 % 5], &haircuts, &blendshapes); break;
    case 2: try { RecoloringEyesParameters{stream};
        } catch (const std::exception&) {
        }
        break;
    case 3: try { AnimatedFacePipelineParameters{stream};
        } catch (const std::exception&) {
        }
        break;
    }
    return 0;
}
