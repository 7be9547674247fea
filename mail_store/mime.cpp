// GMime-backed reading of stored messages.
#include "mail_store/mime.h"

#include <gmime/gmime.h>

#include <mutex>

#include "platform/ascii.h"

namespace ostrella::mailstore {

namespace {

// Every parse goes through here. call_once makes the library's initialisation happen exactly once
// per process, even when threads parse at the same time.
void initGmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns a GObject reference.
template <class T>
struct GRef {
  // May hold null, and the destructor then does nothing. Copying is deleted so that one reference
  // is never released twice.
  T* p = nullptr;
  explicit GRef(T* ptr) : p(ptr) {}
  ~GRef() {
    if (p) g_object_unref(p);
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
};

// The stream and parser are released when this returns. The caller owns the returned message, or
// gets null when parsing fails, and wraps it in a GRef.
GMimeMessage* parse(std::string_view bytes) {
  initGmime();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  return g_mime_parser_construct_message(parser.p, nullptr);
}

bool typeIs(GMimeObject* part, const char* type, const char* subtype) {
  // A part without a content type never matches any type.
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// The part's content with its transfer encoding undone.
std::string decodedContent(GMimeObject* object) {
  // Multiparts and attached messages have no content of their own, so they give "".
  if (!GMIME_IS_PART(object)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content) return {};
  GRef<GMimeStream> out(g_mime_stream_mem_new());
  // Writing the data wrapper to a stream undoes the transfer encoding, such as base64 or
  // quoted-printable.
  g_mime_data_wrapper_write_to_stream(content, out.p);
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.p));
  // The bytes are copied out before `out` releases its stream, because the byte array belongs to
  // that stream.
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len) : std::string();
}

bool isAttachment(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d && g_mime_content_disposition_is_attachment(d);
}

// A calendar part that invites: its "method" parameter or its METHOD line
// says REQUEST.
bool isMeetingRequest(GMimeObject* part) {
  if (!typeIs(part, "text", "calendar")) return false;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  // When the parameter is present it decides alone, and the body is never decoded. It is compared
  // trimmed and ignoring case, so method=" request " matches.
  if (const char* method = g_mime_content_type_get_parameter(ct, "method"))
    return ascii::equalsIgnoreCase(ascii::trimBlanks(method), "REQUEST");
  const std::string text = decodedContent(part);
  for (auto line : ascii::split(text, '\n')) {
    line = ascii::trimBlanks(line);
    // A CRLF body leaves "\r" at each line end. Removing it lets "METHOD:REQUEST\r" match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ascii::equalsIgnoreCase(line, "METHOD:REQUEST")) return true;
  }
  return false;
}

// The order of the checks decides ties. A signed or S/MIME top is classed as such even if it
// contains an invitation. A message with no MIME part (null top) is a plain note.
std::string classOf(GMimeObject* top) {
  if (!top) return std::string(kClassNote);
  if (typeIs(top, "multipart", "signed")) return std::string(kClassSigned);
  if (typeIs(top, "application", "pkcs7-mime") || typeIs(top, "application", "x-pkcs7-mime"))
    return std::string(kClassSmime);
  if (typeIs(top, "multipart", "report")) {
    const char* rt = g_mime_content_type_get_parameter(g_mime_object_get_content_type(top), "report-type");
    // A report whose report-type is anything else falls through to the later checks.
    if (rt && ascii::equalsIgnoreCase(rt, "delivery-status")) return std::string(kClassNdr);
  }
  if (isMeetingRequest(top)) return std::string(kClassMeetingRequest);
  // An invitation usually travels as the calendar alternative of a text.
  if (GMIME_IS_MULTIPART(top) && (typeIs(top, "multipart", "alternative") || typeIs(top, "multipart", "mixed"))) {
    GMimeMultipart* mp = GMIME_MULTIPART(top);
    const int n = g_mime_multipart_get_count(mp);
    // Only two levels are searched: the direct children, and the children of a
    // multipart/alternative child. Deeper nesting is classed as a note.
    for (int i = 0; i < n; ++i) {
      GMimeObject* child = g_mime_multipart_get_part(mp, i);
      if (isMeetingRequest(child)) return std::string(kClassMeetingRequest);
      if (GMIME_IS_MULTIPART(child) && typeIs(child, "multipart", "alternative")) {
        GMimeMultipart* inner = GMIME_MULTIPART(child);
        for (int j = 0; j < g_mime_multipart_get_count(inner); ++j)
          if (isMeetingRequest(g_mime_multipart_get_part(inner, j))) return std::string(kClassMeetingRequest);
      }
    }
  }
  return std::string(kClassNote);
}

// Groups are flattened recursively, in order. Mailboxes that carry no address text are skipped.
void collectMailboxes(InternetAddressList* list, std::vector<std::string>& out) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))) out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    }
  }
}

struct BodyWalk {
  std::string plain, html;
  // Kept apart from the strings, so that an empty first part still counts as found and a later
  // part of the same type cannot replace it.
  bool havePlain = false, haveHtml = false;
};

void findBodies(GMimeObject* object, BodyWalk& walk) {
  if (!object) return;
  if (GMIME_IS_MULTIPART(object)) {
    // A signed message's signature, and everything after it, is no body.
    GMimeMultipart* mp = GMIME_MULTIPART(object);
    // In multipart/signed only the first child is walked; the signature part is never treated as a
    // body.
    const int n = typeIs(object, "multipart", "signed") ? 1 : g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) findBodies(g_mime_multipart_get_part(mp, i), walk);
    return;
  }
  // Parts marked as attachments are skipped even when they are text/plain or text/html.
  if (!GMIME_IS_PART(object) || isAttachment(object)) return;
  // The first match in document order wins, for each of the two types.
  if (!walk.havePlain && typeIs(object, "text", "plain")) {
    walk.plain = decodedContent(object);
    walk.havePlain = true;
  } else if (!walk.haveHtml && typeIs(object, "text", "html")) {
    walk.html = decodedContent(object);
    walk.haveHtml = true;
  }
}

}  // namespace

// The header ends at the first empty line, or a line holding only "\r". The returned block keeps
// the last header line's line break. For example, "A: 1\r\n\r\nbody" gives "A: 1\r\n". Input with
// no empty line, or whose last line lacks '\n', is returned whole.
std::string_view headerBlock(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = bytes.substr(pos, eol - pos);
    if (line.empty() || line == "\r") return bytes.substr(0, pos);
    pos = eol + 1;
  }
  return bytes;
}

std::string messageClassOf(std::string_view bytes) {
  // Most mail is decided by its header alone; only a multipart or calendar
  // message needs its body read.
  {
    // The appended CRLF supplies the empty line that ends a header, so the parser sees a complete
    // message with an empty body.
    const std::string header = std::string(headerBlock(bytes)) + "\r\n";
    GRef<GMimeMessage> head(parse(header));
    if (head.p) {
      GMimeObject* top = g_mime_message_get_mime_part(head.p);
      // A single-part, non-calendar top can be classed from its header alone. A multipart, a
      // calendar part or an unparsable header falls through to the full parse below.
      if (top && !GMIME_IS_MULTIPART(top) && !typeIs(top, "text", "calendar")) return classOf(top);
    }
  }
  GRef<GMimeMessage> message(parse(bytes));
  if (!message.p) return std::string(kClassNote);
  return classOf(g_mime_message_get_mime_part(message.p));
}

ParsedMessage parseMessage(std::string_view bytes) {
  ParsedMessage out;
  // Taken from the raw bytes, so the headers are filled even when GMime cannot parse the message.
  out.headers = std::string(headerBlock(bytes));
  GRef<GMimeMessage> message(parse(bytes));
  if (!message.p) {
    out.messageClass = std::string(kClassNote);
    return out;
  }
  GMimeObject* top = g_mime_message_get_mime_part(message.p);
  out.messageClass = classOf(top);
  std::vector<std::string> from;
  collectMailboxes(g_mime_message_get_from(message.p), from);
  // Only the first mailbox is kept, even when From names several, or groups that get flattened.
  if (!from.empty()) out.senderAddress = from.front();
  collectMailboxes(g_mime_message_get_to(message.p), out.recipients);
  collectMailboxes(g_mime_message_get_cc(message.p), out.recipients);
  // The Subject header's text as GMime returns it. It stays empty when the header is absent.
  if (const char* subject = g_mime_object_get_header(GMIME_OBJECT(message.p), "Subject")) out.subject = subject;
  BodyWalk walk;
  findBodies(top, walk);
  out.body = std::move(walk.plain);
  out.htmlBody = std::move(walk.html);
  return out;
}

}  // namespace ostrella::mailstore
