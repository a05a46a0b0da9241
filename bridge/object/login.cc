#include "login.h"

#include "exchange/exchange.h"
#include "xml/document.h"

namespace orlivex {

namespace {

// Creates `name` through the document, appends it to `parent` and, for a leaf,
// sets its text right after appending it.
xml::Node add(xml::Document& doc, xml::Node parent, std::u16string_view name) {
    xml::Node element = doc.create_element(name);
    parent.append_child(element);
    return element;
}

void add_leaf(xml::Document& doc, xml::Node parent, std::u16string_view name,
              std::u16string_view text) {
    add(doc, parent, name).set_text(text);
}

}  // namespace

bool login(exchange::Session& s, const Credentials& c) {
    s.loggedin = VARIANT_FALSE;
    s.hasOrder = VARIANT_FALSE;
    s.hasPayment = VARIANT_FALSE;
    s.serverurl = c.url;
    s.strCompany = c.company;

    xml::Document request;
    xml::Node envelope = request.create_element(u"ENVELOPE");
    request.append_child(envelope);
    xml::Node login = add(request, add(request, envelope, u"REQUEST"), u"LOGIN");
    add_leaf(request, login, u"USER", c.user);
    add_leaf(request, login, u"PASSWORD", c.password);
    add_leaf(request, login, u"MERCH", c.merchantid);

    exchange::Reply reply =
        exchange::run(request, exchange::login_url(s.serverurl, c.merchantid), s.http);
    if (!reply.parsed) return false;  // loggedin stays false
    if (exchange::reply_count(*reply.document) != u"1") return false;
    s.loggedin = VARIANT_TRUE;
    s.strmerchant = c.merchantid;
    return true;
}

}  // namespace orlivex
