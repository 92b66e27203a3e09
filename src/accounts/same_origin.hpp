// Cross-site request refusal: a POST that a page of another host made is not carried out.
#pragma once

#include <string_view>

namespace web {
class Action;
}

namespace accounts {

// True when the http or https URL (an Origin or a Referer) names the same host and port as the
// request's Host header. A Host without a port stands for the default port of the URL's scheme.
bool SameHost(std::string_view url, std::string_view host_header);

// Request filter: a POST whose Origin (or, without one, Referer) names another host, or whose
// Origin is "null", gets 403 and a Reply object. Requests that carry neither header pass:
// browsers send Origin with every cross-site POST.
bool SameOriginFilter(web::Action& action);

}  // namespace accounts
