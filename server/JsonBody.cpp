/*
 * Parses a request body in one pass, with the limit checks built into the parser's event handler.
 * Each event is tested first and handed to the library's DOM builder only if it passes; a false
 * return ends the parse at that point. The handler keeps the reason for a refusal, and
 * parseJsonBody reads it once the parse has ended.
 */
#include "server/JsonBody.h"

namespace vrserver {
namespace {

using nlohmann::json;

// The library's DOM builder, refusing documents past the limits.
class LimitedSax : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    LimitedSax(json& out, const JsonLimits& limits) : json_sax_dom_parser(out, false), mLimits(limits) {}

    // These hide the base's methods, which are not virtual. That works because sax_parse is a
    // template on the handler's type and so calls the ones here.
    bool null() { return count() && json_sax_dom_parser::null(); }
    bool boolean(bool v) { return count() && json_sax_dom_parser::boolean(v); }
    bool number_integer(number_integer_t v) { return count() && json_sax_dom_parser::number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return count() && json_sax_dom_parser::number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return count() && json_sax_dom_parser::number_float(v, s); }
    bool string(string_t& v) { return count() && text(v) && json_sax_dom_parser::string(v); }
    bool binary(binary_t& v) { return count() && json_sax_dom_parser::binary(v); }
    bool key(string_t& v) { return text(v) && json_sax_dom_parser::key(v); }
    bool start_object(std::size_t n) { return count() && deeper() && json_sax_dom_parser::start_object(n); }
    bool end_object() {
        --mDepth;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t n) { return count() && deeper() && json_sax_dom_parser::start_array(n); }
    bool end_array() {
        --mDepth;
        return json_sax_dom_parser::end_array();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        // A reason already noted by a limit is kept.
        if (mWhy.empty()) mWhy = std::string("not JSON: ") + e.what();
        (void)position;
        return false;
    }
    const std::string& why() const { return mWhy; }

private:
    // Containers count as values and keys do not: [1,2] makes three. Exactly maxElements values
    // still pass.
    bool count() { return ++mElements <= mLimits.maxElements || refuse("too many values"); }
    bool deeper() { return ++mDepth <= mLimits.maxDepth || refuse("nested too deeply"); }
    bool text(const string_t& s) { return s.size() <= mLimits.maxStringLength || refuse("a string is too long"); }
    bool refuse(const char* why) {
        mWhy = std::string("the JSON body is ") + why;
        return false;
    }

    const JsonLimits& mLimits;
    int mDepth = 0;
    size_t mElements = 0;
    std::string mWhy;
};

}  // namespace

bool parseJsonBody(const std::string& body, const JsonLimits& limits, json* out, std::string* error) {
    json result;
    LimitedSax sax(result, limits);
    // The last argument is strict mode: anything but whitespace after the first value is an error,
    // so "{} 1" fails.
    const bool ok = json::sax_parse(body, &sax, json::input_format_t::json, true);
    if (!ok || result.is_discarded()) {
        *error = sax.why().empty() ? std::string("not JSON") : sax.why();
        return false;
    }
    *out = std::move(result);
    return true;
}

}  // namespace vrserver
