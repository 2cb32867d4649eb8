/*
 * Reads PLY meshes, ASCII or little-endian binary, into lists of vertices, normals, colors,
 * weights, faces and texture points. A load takes the whole input into memory; parsePlyHeader
 * turns its start into elements, properties and the offset of the body, PlyContent works out which
 * lists these can fill, and availableLists drops the requested ones they cannot. readPly then
 * walks the body in header order through BinarySource or AsciiSource, which share one interface,
 * and moves the results to the caller after the last record. The public loaders differ in where
 * the bytes come from and in whether they deliver OpenCV points or flat float arrays. Malformed
 * data is reported as std::runtime_error through refuse, while a file that cannot be read makes
 * the path loaders return false.
 */
#include "io/PlyFiles.h"

#include "Common.h"

#include "base/Binary.h"
#include "base/Check.h"
#include "base/WholeFile.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

using namespace vendrill::io_detail;

namespace vendrill {
namespace {

// Pairs a type word of a property line with its PlyType; each type has two accepted spellings, so
// "uchar" and "uint8" mean the same.
struct TypeName {
    std::string_view name;
    PlyType type;
};

constexpr std::array<TypeName, 16> typeNames = {{{"char", PlyType::int8},
                                                 {"int8", PlyType::int8},
                                                 {"uchar", PlyType::uint8},
                                                 {"uint8", PlyType::uint8},
                                                 {"short", PlyType::int16},
                                                 {"int16", PlyType::int16},
                                                 {"ushort", PlyType::uint16},
                                                 {"uint16", PlyType::uint16},
                                                 {"int", PlyType::int32},
                                                 {"int32", PlyType::int32},
                                                 {"uint", PlyType::uint32},
                                                 {"uint32", PlyType::uint32},
                                                 {"float", PlyType::float32},
                                                 {"float32", PlyType::float32},
                                                 {"double", PlyType::float64},
                                                 {"float64", PlyType::float64}}};

// Bytes one value takes in a binary body. The widths must agree with what BinarySource::value
// reads, because the size checks on records and lists are computed from them.
size_t sizeOf(PlyType type)
{
    switch (type) {
    case PlyType::int8:
    case PlyType::uint8: return 1;
    case PlyType::int16:
    case PlyType::uint16: return 2;
    case PlyType::int32:
    case PlyType::uint32:
    case PlyType::float32: return 4;
    case PlyType::float64: return 8;
    }
    return 1;
}

// Being noreturn, this lets value-returning functions such as parseType and parseFormat end in a
// call to it. The exception type matters: namingFile catches std::runtime_error to put the path in
// front of the message.
[[noreturn]] void refuse(const std::string& problem)
{
    throw std::runtime_error("PLY file " + problem);
}

/// A value of the file as a float; finite values beyond the float range are refused.
float asFloat(double value)
{
    // Converting a finite double outside the float range is undefined behavior, so 1e39 is refused
    // here. Infinities and NaN have a float counterpart and pass through.
    if (std::isfinite(value) && std::abs(value) > double(std::numeric_limits<float>::max()))
        refuse("has the value " + std::to_string(value) + ", which no float can hold");
    return static_cast<float>(value);
}

// The match is exact and case-sensitive; the line number serves only the error text.
PlyType parseType(std::string_view name, size_t lineNumber)
{
    for (const TypeName& entry : typeNames)
        if (entry.name == name)
            return entry.type;
    refuse("has an unknown property type \"" + std::string(name) + "\" in header line " + std::to_string(lineNumber));
}

/// The fewest bytes one record of the element takes in the file.
size_t smallestRecord(const PlyElement& element, PlyFormat format)
{
    // An ASCII record needs at least one character, whatever its properties are.
    if (format == PlyFormat::ascii)
        return 1;
    size_t size = 0;
    // A list may be empty, so only its count field is certain to be there. A face with a
    // uchar-counted int list and one uchar property gives 1 + 1 = 2 bytes.
    for (const PlyProperty& property : element.properties)
        size += property.isList ? sizeOf(property.countType) : sizeOf(property.type);
    return size;
}

} // namespace

// Returns the first property of that name, or null. The pointer leads into the properties vector,
// so it holds only as long as that vector is not changed.
const PlyProperty* PlyElement::find(std::string_view propertyName) const
{
    for (const PlyProperty& property : properties)
        if (property.name == propertyName)
            return &property;
    return nullptr;
}

// Returns the first element of that name, or null. readBody compares the returned address with the
// element at hand, so a second element of the same name counts as a different one and is skipped.
const PlyElement* PlyHeader::find(std::string_view elementName) const
{
    for (const PlyElement& element : elements)
        if (element.name == elementName)
            return &element;
    return nullptr;
}

namespace {

// Names that addProperty takes as the start of a face element when they turn up among the vertex
// properties. "flags" has no role in roleOf, but it still has to leave the vertex record.
bool isFaceProperty(std::string_view name)
{
    return name == "vertex_indices" || name == "texcoord" || name == "texnumber" || name == "flags";
}

// Expects exactly three words, as in "format ascii 1.0". Big-endian binary ends in the refusal at
// the bottom, like any other unknown name.
PlyFormat parseFormat(std::string_view line, const std::vector<std::string_view>& words)
{
    if (words.size() != 3 || words[2] != "1.0")
        refuse("has a malformed format line \"" + std::string(line) + '"');
    if (words[1] == "ascii")
        return PlyFormat::ascii;
    if (words[1] == "binary_little_endian")
        return PlyFormat::binaryLittleEndian;
    refuse("has the unsupported format \"" + std::string(words[1]) + '"');
}

// Takes two forms: "property float x" with three words and "property list uchar int
// vertex_indices" with five. The line number goes into the messages only.
PlyProperty parseProperty(std::string_view line, const std::vector<std::string_view>& words, size_t lineNumber)
{
    PlyProperty property;
    if (words.size() == 5 && words[1] == "list") {
        property.isList = true;
        property.countType = parseType(words[2], lineNumber);
        property.type = parseType(words[3], lineNumber);
        // The count decides how many items are read next, so a floating-point count type is turned
        // down here, and the binary source can convert the count to an integer without losing a
        // fraction.
        if (property.countType == PlyType::float32 || property.countType == PlyType::float64)
            refuse("has a list whose count is not an integer in header line " + std::to_string(lineNumber));
    } else if (words.size() == 3) {
        property.type = parseType(words[1], lineNumber);
    } else {
        refuse("has a malformed property line \"" + std::string(line) + '"');
    }
    // The name is the last word in both forms.
    property.name = words.back();
    return property;
}

// For example, after "element vertex 8" with x, y and z, the line "property list uchar int
// vertex_indices" opens a face element of count 0. A following "property uchar flags" joins that
// face element, since it is now the last one.
void addProperty(PlyHeader& header, PlyProperty property)
{
    // The writer leaves out the element line of an empty face list but keeps the face's property lines, which would
    // otherwise join the vertex records: they describe a face element of no records.
    if (!header.elements.empty() && header.elements.back().name == "vertex" && isFaceProperty(property.name))
        header.elements.push_back({"face", 0, {}});
    // Properties before any element describe an element of no records, as the writer leaves them for an empty vertex
    // list.
    if (!header.elements.empty())
        header.elements.back().properties.push_back(std::move(property));
}

/// Each record takes some bytes, so a count the rest cannot hold is a damaged file, not a reason to allocate.
void checkRecordsFit(const PlyHeader& header, size_t fileSize)
{
    // Bytes not yet claimed by an element. It shrinks as the loop goes on, so the elements have to
    // fit together and not just one by one.
    size_t available = fileSize - header.size;
    for (const PlyElement& element : header.elements) {
        // An element without properties would have size 0 in a binary file; the floor of 1 keeps
        // the division below defined.
        const size_t recordSize = std::max<size_t>(smallestRecord(element, header.format), 1);
        // Dividing instead of multiplying keeps a huge count from overflowing. With 100 bytes left
        // and records of 12 bytes, 100 / 12 = 8, so 9 records are refused and 8 pass.
        if (element.count > available / recordSize)
            refuse("declares " + std::to_string(element.count) + " " + element.name + " records in " +
                   std::to_string(fileSize - header.size) + " bytes");
        // The product cannot exceed available after the check above, so this does not wrap. In the
        // example 8 * 12 = 96 is taken and 4 bytes stay for the elements that follow.
        available -= element.count * recordSize;
    }
}

} // namespace

// Parses up to and including the "end_header" line and leaves the body unread. The returned counts
// have been checked against the bytes that follow, so readPly can size its lists from them.
PlyHeader parsePlyHeader(std::string_view bytes)
{
    PlyHeader header;
    io_detail::LineCursor lines(bytes);
    std::string_view line;
    if (!lines.next(line) || line != "ply")
        refuse("does not start with the line \"ply\"");
    bool formatSeen = false;
    bool ended = false;
    while (!ended && lines.next(line)) {
        const std::vector<std::string_view> words = splitWords(line);
        // The units and texture lines have to be tested before the branch that ignores comments,
        // or it would swallow them. Once units are set, a later line with the same phrase falls
        // through to the ordinary branches.
        if (!header.units && line.find("Physical units:") != std::string_view::npos) {
            header.units = vendrill::string2physicalUnits(afterLastSpace(line));
        } else if (line.find("comment TextureFile ") != std::string_view::npos) {
            header.textureNames.push_back(afterLastSpace(line));
        } else if (words.empty() || words[0] == "comment" || words[0] == "obj_info") {
        } else if (words[0] == "format") {
            header.format = parseFormat(line, words);
            formatSeen = true;
        } else if (words[0] == "element") {
            // The element line must have exactly three words and a count that parses; otherwise
            // count stays empty and the line is refused.
            const std::optional<size_t> count = words.size() == 3 ? parseNumber<size_t>(words[2]) : std::nullopt;
            if (!count)
                refuse("has a malformed element line \"" + std::string(line) + '"');
            header.elements.push_back({std::string(words[1]), *count, {}});
        } else if (words[0] == "property") {
            addProperty(header, parseProperty(line, words, lines.lineNumber()));
        } else if (words[0] == "end_header") {
            ended = true;
        }
    }
    // The loop also ends when the lines run out, so this tells a truncated header from a complete
    // one.
    if (!ended)
        refuse("has no \"end_header\" line");
    if (!formatSeen)
        refuse("has no format line");
    // Offset of the first body byte: everything the cursor has not consumed is body. With 200
    // bytes in total and 80 left, the header is 120 bytes long.
    header.size = bytes.size() - lines.rest().size();
    checkRecordsFit(header, bytes.size());
    return header;
}

namespace {

/// Values of a binary body.
class BinarySource {
public:
    explicit BinarySource(std::string_view bytes) : reader_(bytes, "PLY file") {}

    // Binary records follow one another without separators, so there is nothing to do at their
    // borders.
    void beginRecord() {}
    void endRecord() {}

    // Advances the reader by the width of the type. A double holds each of these types exactly,
    // including all 32-bit integers, so a single return type loses nothing.
    double value(PlyType type)
    {
        switch (type) {
        case PlyType::int8: return reader_.read<std::int8_t>();
        case PlyType::uint8: return reader_.read<std::uint8_t>();
        case PlyType::int16: return reader_.read<std::int16_t>();
        case PlyType::uint16: return reader_.read<std::uint16_t>();
        case PlyType::int32: return reader_.read<std::int32_t>();
        case PlyType::uint32: return reader_.read<std::uint32_t>();
        case PlyType::float32: return reader_.read<float>();
        case PlyType::float64: return reader_.read<double>();
        }
        return 0;
    }

    size_t count(const PlyProperty& list)
    {
        // Reads the count first, then has it checked together with the item size before the caller
        // loops over the items. Going through a signed 64-bit integer keeps a negative count from
        // a signed count type negative.
        return reader_.checkCount(static_cast<std::int64_t>(value(list.countType)), sizeOf(list.type));
    }

private:
    BinaryReader reader_;
};

/// Values of an ASCII body: one line per record.
class AsciiSource {
public:
    explicit AsciiSource(std::string_view text) : lines_(text) {}

    // Moves on to the next line that has words, so blank lines between records do no harm. It must
    // come before value or count, which take their words from this line.
    void beginRecord()
    {
        std::string_view line;
        do {
            if (!lines_.next(line))
                refuse("ends too early");
            words_ = splitWords(line);
        } while (words_.empty());
        next_ = 0;
    }

    // Catches a line with more values than the header declares; too few are caught in value.
    void endRecord()
    {
        if (next_ != words_.size())
            refuse("has " + std::to_string(words_.size()) + " values in a record line that takes " +
                   std::to_string(next_));
    }

    // The declared type is not consulted, so "2.5" in an integer property arrives as 2.5. Callers
    // that need whole numbers, such as count and the vertex index check, test for that themselves.
    double value(PlyType)
    {
        if (next_ >= words_.size())
            refuse("has a record line with too few values");
        const std::optional<double> number = parseNumber<double>(words_[next_]);
        if (!number)
            refuse("has the value \"" + std::string(words_[next_]) + "\" that is not a number");
        ++next_;
        return *number;
    }

    size_t count(const PlyProperty& list)
    {
        // Reading the count moves next_ past it, so the difference below is the number of words
        // left for the items.
        const double number = value(list.countType);
        // For the line "3 0 1 2", next_ is 1 after the count and three words remain, so 3 passes
        // and 4 is refused. Writing the range test as a negation also refuses NaN, and the floor
        // test refuses fractions.
        if (!(number >= 0 && number <= static_cast<double>(words_.size() - next_)) || number != std::floor(number))
            refuse("has a list count that its line cannot hold");
        return static_cast<size_t>(number);
    }

private:
    io_detail::LineCursor lines_;
    // Words of the current record, replaced by each beginRecord; next_ is the index of the first
    // one not yet taken. They are views into the text given to the constructor, which has to
    // outlive the source.
    std::vector<std::string_view> words_;
    size_t next_ = 0;
};

// What a property is used for. readVertexRecords uses the numeric value as an index into an array
// of 16, so a further role needs a larger array there.
enum class Role : std::uint8_t {
    skip,
    x,
    y,
    z,
    nx,
    ny,
    nz,
    red,
    green,
    blue,
    weight,
    s,
    t,
    indices,
    texcoord,
    texnumber
};

// A property gets its role only if element, name and being a list or not all match; a
// "vertex_indices" that is not a list is skipped like an unknown name. Several names can share a
// role: s, u and texture_u all fill Role::s.
Role roleOf(const PlyElement& element, const PlyProperty& property)
{
    struct Entry {
        std::string_view element, property;
        bool isList;
        Role role;
    };
    static constexpr std::array<Entry, 20> roles = {{{"vertex", "x", false, Role::x},
                                                     {"vertex", "y", false, Role::y},
                                                     {"vertex", "z", false, Role::z},
                                                     {"vertex", "nx", false, Role::nx},
                                                     {"vertex", "ny", false, Role::ny},
                                                     {"vertex", "nz", false, Role::nz},
                                                     {"vertex", "red", false, Role::red},
                                                     {"vertex", "green", false, Role::green},
                                                     {"vertex", "blue", false, Role::blue},
                                                     {"vertex", "w", false, Role::weight},
                                                     {"vertex", "s", false, Role::s},
                                                     {"vertex", "t", false, Role::t},
                                                     {"vertex", "u", false, Role::s},
                                                     {"vertex", "v", false, Role::t},
                                                     {"vertex", "texture_u", false, Role::s},
                                                     {"vertex", "texture_v", false, Role::t},
                                                     {"face", "vertex_indices", true, Role::indices},
                                                     {"face", "vertex_index", true, Role::indices},
                                                     {"face", "texcoord", true, Role::texcoord},
                                                     {"face", "texnumber", false, Role::texnumber}}};
    for (const Entry& entry : roles)
        if (entry.element == element.name && entry.property == property.name && entry.isList == property.isList)
            return entry.role;
    return Role::skip;
}

/// What the file holds, tied to its vertex and face elements.
struct PlyContent {
    bool vertices = false, normals = false, colors = false, weights = false;
    bool faces = false, texcoords = false, textureNumbers = false, vertexTexcoords = false;

    explicit PlyContent(const PlyHeader& header)
    {
        // Tells whether an element has a group of properties: none gives false, all give true, and
        // a part of the group, such as x and y without z, is refused.
        auto has = [&](const char* element, std::initializer_list<const char*> names) {
            const PlyElement* found = header.find(element);
            size_t present = 0;
            for (const char* name : names)
                present += found && found->find(name) ? 1 : 0;
            if (present != 0 && present != names.size())
                refuse(std::string("has only some of the properties ") + *names.begin() + "... of its " + element +
                       " element");
            return present != 0;
        };
        vertices = has("vertex", {"x", "y", "z"});
        normals = has("vertex", {"nx", "ny", "nz"});
        colors = has("vertex", {"red", "green", "blue"});
        weights = has("vertex", {"w"});
        const PlyElement* vertex = header.find("vertex");
        if (vertex) {
            // A bit set: 1 for an s property, 2 for a t property. Only 3, with both present, makes
            // usable texture points; one alone is ignored, not refused.
            size_t roles = 0;
            for (const PlyProperty& property : vertex->properties)
                roles |= roleOf(*vertex, property) == Role::s ? 1 : roleOf(*vertex, property) == Role::t ? 2 : 0;
            vertexTexcoords = roles == 3;
        }
        const PlyElement* face = header.find("face");
        if (face)
            for (const PlyProperty& property : face->properties) {
                const Role role = roleOf(*face, property);
                faces |= role == Role::indices;
                texcoords |= role == Role::texcoord;
                textureNumbers |= role == Role::texnumber;
            }
        // Texture points of the vertices serve every face corner that names the vertex.
        vertexTexcoords &= !texcoords;
        // From here on texcoords means texture points from either place, and vertexTexcoords means
        // that they come from the vertices. Texture points stored per face corner take precedence.
        texcoords |= vertexTexcoords;
    }
};

/// The lists a read fills; null for those not wanted.
struct PlyLists {
    std::vector<cv::Point3f>* vertices = nullptr;
    std::vector<cv::Point3f>* normals = nullptr;
    VertexColors* colors = nullptr;
    std::vector<float>* weights = nullptr;
    Faces* faces = nullptr;
    UvMapping* uvMapping = nullptr;
    std::vector<int>* textureIndices = nullptr;
    std::vector<cv::Point2f>* vertexUv = nullptr;
};

template <typename Source>
void skipRecords(Source& source, const PlyElement& element)
{
    for (size_t record = 0; record < element.count; ++record) {
        source.beginRecord();
        for (const PlyProperty& property : element.properties)
            if (property.isList) {
                const size_t count = source.count(property);
                for (size_t item = 0; item < count; ++item)
                    source.value(property.type);
            } else {
                source.value(property.type);
            }
        source.endRecord();
    }
}

template <typename Source>
void readVertexRecords(Source& source, const PlyElement& element, const PlyLists& lists)
{
    // Roles are looked up once per element, not once per record; roles[p] belongs to
    // element.properties[p].
    std::vector<Role> roles;
    for (const PlyProperty& property : element.properties)
        roles.push_back(roleOf(element, property));
    for (size_t vertex = 0; vertex < element.count; ++vertex) {
        // One slot per role, zeroed for each vertex. Properties without a role all land in the
        // slot of Role::skip, which is not read, and if two properties share a role, the later one
        // wins.
        std::array<double, 16> values{};
        source.beginRecord();
        for (size_t p = 0; p < roles.size(); ++p) {
            const PlyProperty& property = element.properties[p];
            if (property.isList) {
                // No vertex role belongs to a list, so its items are read only to get past them.
                const size_t count = source.count(property);
                for (size_t item = 0; item < count; ++item)
                    source.value(property.type);
            } else {
                values[static_cast<size_t>(roles[p])] = source.value(property.type);
            }
        }
        source.endRecord();
        // The conversion happens on request, so a value beyond the float range is refused only if
        // it goes into a wanted list.
        auto at = [&](Role role) { return asFloat(values[static_cast<size_t>(role)]); };
        if (lists.vertices)
            (*lists.vertices)[vertex] = cv::Point3f(at(Role::x), at(Role::y), at(Role::z));
        if (lists.normals)
            (*lists.normals)[vertex] = cv::Point3f(at(Role::nx), at(Role::ny), at(Role::nz));
        if (lists.colors) {
            // saturate_cast rounds and clamps to 0 through 255, so 127.6 becomes 128 and 300
            // becomes 255. The fourth byte is not written here; see where readPly sets up the
            // colors.
            cv::Vec4b& color = (*lists.colors)[vertex];
            color[0] = cv::saturate_cast<uchar>(at(Role::red));
            color[1] = cv::saturate_cast<uchar>(at(Role::green));
            color[2] = cv::saturate_cast<uchar>(at(Role::blue));
        }
        if (lists.weights)
            (*lists.weights)[vertex] = at(Role::weight);
        if (lists.vertexUv)
            (*lists.vertexUv)[vertex] = cv::Point2f(at(Role::s), at(Role::t));
    }
}

template <typename Source>
void readFaceRecords(Source& source, const PlyElement& element, size_t verticesCount, const PlyLists& lists)
{
    std::vector<Role> roles;
    for (const PlyProperty& property : element.properties)
        roles.push_back(roleOf(element, property));
    std::vector<double> texcoords;
    for (size_t face = 0; face < element.count; ++face) {
        source.beginRecord();
        // The corner count and the texture values are collected over the whole record and compared
        // after it, because the header may put texcoord before or after the indices.
        size_t corners = 0;
        texcoords.clear();
        for (size_t p = 0; p < roles.size(); ++p) {
            const PlyProperty& property = element.properties[p];
            const size_t count = property.isList ? source.count(property) : 1;
            if (roles[p] == Role::indices) {
                corners = count;
                std::vector<size_t> indices(count);
                for (size_t& index : indices) {
                    const double value = source.value(property.type);
                    // With 8 vertices the index 7 passes, while 8, -1, 2.5 and NaN are refused.
                    // The test runs even if the caller wants no faces, and the lookup in vertexUv
                    // below relies on it.
                    if (!(value >= 0 && value < static_cast<double>(verticesCount)) || value != std::floor(value))
                        refuse("has face " + std::to_string(face) + " with the vertex index " + std::to_string(value) +
                               " outside its " + std::to_string(verticesCount) + " vertices");
                    index = static_cast<size_t>(value);
                }
                if (lists.faces)
                    (*lists.faces)[face] = std::move(indices);
            } else if (roles[p] == Role::texcoord) {
                for (size_t item = 0; item < count; ++item)
                    texcoords.push_back(source.value(property.type));
            } else if (roles[p] == Role::texnumber) {
                const double value = source.value(property.type);
                if (lists.textureIndices)
                    (*lists.textureIndices)[face] = cv::saturate_cast<int>(value);
            } else {
                // For a property that is not a list, count is 1, so this passes over single values
                // and lists alike.
                for (size_t item = 0; item < count; ++item)
                    source.value(property.type);
            }
        }
        source.endRecord();
        // readPly sets faces whenever it sets vertexUv, so the indices are at hand here even if
        // the caller asked only for the texture points.
        if (lists.uvMapping && lists.vertexUv && lists.faces) {
            std::vector<cv::Point2d>& points = (*lists.uvMapping)[face];
            // The entry starts out empty, so it ends up with one point per corner. The second
            // coordinate is flipped, as in the other branch: (0.25, 0.75) in the file becomes
            // (0.25, 0.25).
            for (const size_t index : (*lists.faces)[face])
                points.emplace_back((*lists.vertexUv)[index].x, 1.0 - (*lists.vertexUv)[index].y);
        } else if (lists.uvMapping) {
            // Each corner takes two values, so a triangle needs exactly 6. The test also keeps the
            // indexing below within texcoords.
            if (texcoords.size() != 2 * corners)
                refuse("has face " + std::to_string(face) + " of " + std::to_string(corners) + " corners with " +
                       std::to_string(texcoords.size()) + " texture values");
            std::vector<cv::Point2d>& points = (*lists.uvMapping)[face];
            points.resize(corners);
            for (size_t corner = 0; corner < corners; ++corner)
                points[corner] = cv::Point2d(asFloat(texcoords[2 * corner]), 1.0 - asFloat(texcoords[2 * corner + 1]));
        }
    }
}

template <typename Source>
void readBody(Source& source, const PlyHeader& header, const PlyLists& lists)
{
    const PlyElement* vertexElement = header.find("vertex");
    const size_t verticesCount = vertexElement ? vertexElement->count : 0;
    for (const PlyElement& element : header.elements) {
        if (&element == vertexElement)
            readVertexRecords(source, element, lists);
        else if (element.name == "face" && &element == header.find("face"))
            readFaceRecords(source, element, verticesCount, lists);
        else
            skipRecords(source, element);
    }
}

/// Reads the body into fresh lists and hands them over only when the whole file has been read.
void readPly(std::string_view bytes, const PlyHeader& header, const PlyLists& wanted)
{
    const PlyElement* vertexElement = header.find("vertex");
    const PlyElement* faceElement = header.find("face");
    const size_t verticesCount = vertexElement ? vertexElement->count : 0;
    const size_t facesCount = faceElement ? faceElement->count : 0;

    std::vector<cv::Point3f> vertices(wanted.vertices ? verticesCount : 0), normals(wanted.normals ? verticesCount : 0);
    // The reader sets only three of the four bytes of a color. Starting from a copy of the
    // caller's list lets the fourth byte of existing entries keep its value.
    VertexColors colors = wanted.colors ? *wanted.colors : VertexColors();
    colors.resize(wanted.colors ? verticesCount : 0);
    std::vector<float> weights(wanted.weights ? verticesCount : 0);
    // Stays empty unless the texture points have to come from the vertices. Its being empty or not
    // then decides below whether faces are read for them and which branch readFaceRecords takes.
    std::vector<cv::Point2f> vertexUv(wanted.uvMapping && PlyContent(header).vertexTexcoords ? verticesCount : 0);
    // Texture points of the vertices can be spread over the corners only with the indices known,
    // so faces may be read without being wanted.
    const bool readFaces = wanted.faces || !vertexUv.empty();
    Faces faces(readFaces ? facesCount : 0);
    UvMapping uvMapping(wanted.uvMapping ? facesCount : 0);
    std::vector<int> textureIndices(wanted.textureIndices ? facesCount : 0);
    const PlyLists lists{wanted.vertices ? &vertices : nullptr,
                         wanted.normals ? &normals : nullptr,
                         wanted.colors ? &colors : nullptr,
                         wanted.weights ? &weights : nullptr,
                         readFaces ? &faces : nullptr,
                         wanted.uvMapping ? &uvMapping : nullptr,
                         wanted.textureIndices ? &textureIndices : nullptr,
                         vertexUv.empty() ? nullptr : &vertexUv};

    const std::string_view body = bytes.substr(header.size);
    if (header.format == PlyFormat::ascii) {
        AsciiSource source(body);
        readBody(source, header, lists);
    } else {
        BinarySource source(body);
        readBody(source, header, lists);
    }

    // A throw while reading skips all of these moves and leaves the caller's lists as they were.
    // Faces read only for the texture points are not handed over.
    if (wanted.vertices)
        *wanted.vertices = std::move(vertices);
    if (wanted.normals)
        *wanted.normals = std::move(normals);
    if (wanted.colors)
        *wanted.colors = std::move(colors);
    if (wanted.weights)
        *wanted.weights = std::move(weights);
    if (wanted.faces)
        *wanted.faces = std::move(faces);
    if (wanted.uvMapping)
        *wanted.uvMapping = std::move(uvMapping);
    if (wanted.textureIndices)
        *wanted.textureIndices = std::move(textureIndices);
}

/// Drops the lists the file does not have, with the message for each, and refuses the layouts the format rules out.
PlyLists availableLists(const PlyContent& content, PlyLists lists, bool warn)
{
    auto drop = [warn](auto*& list, bool present, const char* message) {
        if (list && !present) {
            if (warn)
                LOG(WARNING) << message;
            else
                LOG(INFO) << message;
            list = nullptr;
        }
    };
    drop(lists.vertices, content.vertices, "Error: vertices doesn't exist in mesh file.");
    drop(lists.normals, content.normals, "Error: normals doesn't exist in mesh file.");
    drop(lists.faces, content.faces, "Error: faces doesn't exist in mesh file.");
    drop(lists.uvMapping, content.texcoords, "Error: uvMapping doesn't exist in mesh file.");
    drop(lists.colors, content.colors, "Error: vertices colors doesn't exist in mesh file.");
    drop(lists.weights, content.weights,
         warn ? "Error: vertices weights doesn't exist in mesh file." : "Error: weights doesn't exist in mesh file.");
    // Texture indices are dropped without a message.
    if (!content.textureNumbers)
        lists.textureIndices = nullptr;
    const bool existVertices = content.vertices, existVerticesNormals = content.normals;
    const bool existFaces = content.faces, existUvMapping = content.texcoords;
    // Normals need vertices and texture points need faces. The tests look at the content of the
    // file and not at the request, so they apply even if the caller wants none of these lists.
    CV_Assert(existVertices || !existVerticesNormals);
    CV_Assert(existFaces || !existUvMapping);
    return lists;
}

} // namespace
} // namespace vendrill

namespace quillet {

using vendrill::PlyContent;
using vendrill::PlyHeader;
using vendrill::PlyLists;

namespace {

// Common path of the loaders that deliver OpenCV points. The texture names and units are set after
// readPly has succeeded; without an entry in the header the first name is empty and the units are
// unknown. warn selects the log level for missing lists.
void readPlyBytes(std::string_view bytes, std::vector<cv::Point3f>* vertices, std::vector<cv::Point3f>* normals,
                  Faces* faces, UvMapping* uvMapping, std::string* firstTextureName, PhysicalUnits* units,
                  VertexColors* colors, std::vector<float>* weights, std::vector<std::string>* textureNames,
                  std::vector<int>* textureIndices, bool warn)
{
    const PlyHeader header = vendrill::parsePlyHeader(bytes);
    const PlyLists lists = availableLists(PlyContent(header),
                                          {vertices, normals, colors, weights, faces, uvMapping, textureIndices}, warn);
    readPly(bytes, header, lists);
    if (firstTextureName)
        *firstTextureName = header.textureNames.empty() ? std::string() : header.textureNames.front();
    if (textureNames)
        *textureNames = header.textureNames;
    if (units)
        *units = header.units.value_or(PhysicalUnits::unknown);
}

/// Runs the read, naming the file in the error it may throw.
template <typename Read>
void namingFile(const std::string& path, const Read& read)
{
    try {
        read();
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Returns nothing if the file cannot be read, which the loaders turn into false; quiet leaves out
// the log entry for that case.
std::optional<std::string> readPlyFile(const std::string& path, bool encrypted, bool quiet)
{
    std::optional<std::string> bytes = vendrill::tryReadFile(path);
    if (!bytes) {
        if (!quiet)
            LOG(INFO) << "Error: can't load mesh from " << path;
        return std::nullopt;
    }
    if (encrypted)
        return vendrill::io_detail::decipherModelFile(*bytes, path);
    return bytes;
}

} // namespace

// With a stream there is no path to look for an image next to, so texturePath receives the bare
// name from the header and no texture is loaded.
void loadModelFromBinPLY(std::istream& stream, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                         std::string* texturePath, PhysicalUnits* units, VertexColors* verticesColors,
                         std::vector<float>* verticesWeights, std::vector<std::string>* textureNames,
                         std::vector<int>* facesTextureIndices)
{
    const std::string bytes = readWholeStream(stream, "PLY stream");
    readPlyBytes(bytes, vertices, verticesNormals, faces, uvMapping, texturePath, units, verticesColors,
                 verticesWeights, textureNames, facesTextureIndices, true);
}

// Returns false only if the file cannot be read; malformed content throws, with the path in the
// message. The header decides about the body format, so ASCII files are read here as well.
bool loadModelFromBinPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                         std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                         cv::Mat* texture, std::string* texturePath, PhysicalUnits* units, VertexColors* verticesColors,
                         std::vector<float>* verticesWeights, std::vector<std::string>* textureNames,
                         std::vector<int>* facesTextureIndices, bool encrypted)
{
    const std::optional<std::string> bytes = readPlyFile(path, encrypted, false);
    if (!bytes)
        return false;
    // A local name, because loadTexture needs the one from the header whether or not the caller
    // asked for texturePath.
    std::string textureName;
    namingFile(path, [&] {
        readPlyBytes(*bytes, vertices, verticesNormals, faces, uvMapping, &textureName, units, verticesColors,
                     verticesWeights, textureNames, facesTextureIndices, true);
    });
    // The mesh lists are already handed over at this point, and this call is outside namingFile,
    // so its errors do not get the prefix.
    loadTexture(path, textureName, texture, texturePath);
    return true;
}

// Shares the parser with loadModelFromBinPLY and follows the format in the header too, so a binary
// file is read as well. It offers no colors, texture name list or texture indices, and it logs
// missing lists as information, not as warnings.
bool loadModelFromTextPLY(const std::string& path, std::vector<cv::Point3f>* vertices,
                          std::vector<cv::Point3f>* verticesNormals, Faces* faces, UvMapping* uvMapping,
                          cv::Mat* texture, std::string* texturePath, PhysicalUnits* units,
                          std::vector<float>* verticesWeights)
{
    const std::optional<std::string> bytes = readPlyFile(path, false, false);
    if (!bytes)
        return false;
    std::string textureName;
    readPlyBytes(*bytes, vertices, verticesNormals, faces, uvMapping, &textureName, units, nullptr, verticesWeights,
                 nullptr, nullptr, false);
    loadTexture(path, textureName, texture, texturePath);
    return true;
}

namespace {

// Lays the points out as x, y, z one after another, so point i starts at 3 * i.
void flatten(const std::vector<cv::Point3f>& points, std::vector<float>& flat)
{
    flat.resize(3 * points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        flat[3 * i] = points[i].x;
        flat[3 * i + 1] = points[i].y;
        flat[3 * i + 2] = points[i].z;
    }
}

// Variant with flat float arrays. Unlike readPlyBytes, it also fills the lists that the file
// lacks, sized by the counts in the header.
void readPlyFloatBytes(std::string_view bytes, std::vector<float>* vertices, std::vector<float>* verticesNormals,
                       Faces* faces, std::vector<float>* uv, PhysicalUnits* units, std::string* texturePath)
{
    const PlyHeader header = vendrill::parsePlyHeader(bytes);
    const PlyContent content(header);
    const bool existFacesTextureIndices = content.textureNumbers;
    // The flat output has no place for a texture index per face, so a file with texnumber fails
    // here.
    CHECK(!existFacesTextureIndices);
    const vendrill::PlyElement* vertexElement = header.find("vertex");
    const vendrill::PlyElement* faceElement = header.find("face");
    const size_t verticesCount = vertexElement ? vertexElement->count : 0;
    const size_t facesCount = faceElement ? faceElement->count : 0;

    std::vector<cv::Point3f> points, normals;
    Faces localFaces;
    UvMapping uvMapping;
    const bool wantUv = uv && content.texcoords;
    const PlyLists lists =
        availableLists(content,
                       {vertices ? &points : nullptr, verticesNormals ? &normals : nullptr, nullptr, nullptr,
                        faces || wantUv ? &localFaces : nullptr, uv ? &uvMapping : nullptr, nullptr},
                       false);
    // Reads into the local lists; those dropped by availableLists stay empty and get their size
    // below.
    readPly(bytes, header, lists);

    // Lists the file lacks stay sized and zero-filled.
    if (vertices) {
        points.resize(verticesCount);
        flatten(points, *vertices);
    }
    if (verticesNormals) {
        normals.resize(verticesCount);
        flatten(normals, *verticesNormals);
    }
    if (uv) {
        // Six floats per face: two for each of three corners. Corner 1 of face 2 goes to 6 * 2 + 2
        // * 1 = 14 and 15.
        std::vector<float> flat(6 * facesCount, 0.0f);
        // Without texture points in the file uvMapping is empty, so the loop does not run and the
        // zeros remain.
        for (size_t face = 0; face < uvMapping.size(); ++face) {
            // The layout has room for exactly three corners. A face with fewer is refused, and
            // from a larger one only the first three are taken.
            if (uvMapping[face].size() < 3)
                throw std::runtime_error("PLY file has face " + std::to_string(face) +
                                         " with fewer than three texture points");
            for (size_t corner = 0; corner < 3; ++corner) {
                flat[6 * face + 2 * corner] = static_cast<float>(uvMapping[face][corner].x);
                flat[6 * face + 2 * corner + 1] = static_cast<float>(uvMapping[face][corner].y);
            }
        }
        *uv = std::move(flat);
    }
    if (faces) {
        // If the file has no indices, this gives one empty face per face record.
        localFaces.resize(facesCount);
        *faces = std::move(localFaces);
    }
    if (units)
        *units = header.units.value_or(PhysicalUnits::unknown);
    if (texturePath)
        *texturePath = header.textureNames.empty() ? std::string() : header.textureNames.front();
}

} // namespace

void loadModelFromBinPLYinFloat(std::istream& stream, std::vector<float>* vertices, std::vector<float>* verticesNormals,
                                Faces* faces, std::vector<float>* uv, PhysicalUnits* units, std::string* texturePath)
{
    // The string returned by readWholeStream lives until the end of this statement, so the view
    // passed on stays valid during the whole read.
    readPlyFloatBytes(readWholeStream(stream, "PLY stream"), vertices, verticesNormals, faces, uv, units, texturePath);
}

// Does not log an unreadable file, whether or not encrypted is set; the return value false is the
// only sign.
bool loadModelFromBinPLYinFloat(const std::string& path, bool encrypted, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, Faces* faces, std::vector<float>* uv,
                                PhysicalUnits* units, std::string* texturePath)
{
    const std::optional<std::string> bytes = readPlyFile(path, encrypted, true);
    if (!bytes)
        return false;
    namingFile(path, [&] { readPlyFloatBytes(*bytes, vertices, verticesNormals, faces, uv, units, texturePath); });
    return true;
}

// Reads unencrypted files only and, unlike the overload with the encrypted flag, logs a file that
// cannot be read.
bool loadModelFromBinPLYinFloat(const std::string& path, std::vector<float>* vertices,
                                std::vector<float>* verticesNormals, Faces* faces, std::vector<float>* uv,
                                PhysicalUnits* units, std::string* texturePath)
{
    const std::optional<std::string> bytes = readPlyFile(path, false, false);
    if (!bytes)
        return false;
    namingFile(path, [&] { readPlyFloatBytes(*bytes, vertices, verticesNormals, faces, uv, units, texturePath); });
    return true;
}

} // namespace quillet
