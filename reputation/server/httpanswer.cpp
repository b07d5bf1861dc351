/*
 * Turns a status code into the reason phrase of an answer's status line, and into the HTML page
 * sent with a refusal, whose title repeats that code and phrase.
 */
#include "reputation/server/httpanswer.h"

namespace reputation {

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

std::string errorPage(int status)
{
    // For 404 the title reads "404 Not Found"; a status the switch does not list gets "Error".
    const std::string title = std::to_string(status) + ' ' + reasonPhrase(status);
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head>\n<body><h1>" + title +
           "</h1></body></html>\n";
}

} // namespace reputation
