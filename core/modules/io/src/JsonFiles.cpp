#include "io/JsonFiles.h"

#include "base/Check.h"
#include "base/WholeFile.h"

#include <json/writer.h>

namespace vendrill {

void writeJsonDocument(const std::string& path, const Json::Value& document, JsonLayout layout,
                       std::string_view failureText)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = layout == JsonLayout::indented ? "   " : "";
    try {
        writeFileAtomically(path, Json::writeString(writer, document));
    } catch (const std::exception&) {
        LOG(ERROR) << failureText << path;
        throw;
    }
}

} // namespace vendrill
