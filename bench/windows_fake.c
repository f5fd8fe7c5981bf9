/* A stand-in for the browser query when Safari shows three ordinary windows: prints their records
   (number, title, address, tab-separated, as the query writes them) and succeeds, so that a quiet
   cycle with a browser open runs the detector on what a customer's browser usually shows. */
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char records[] =
      "101\tInbox (3) - mail.example.com\thttps://mail.example.com/inbox\n"
      "102\tWeather forecast for Springfield, Tuesday\thttps://weather.example.org/springfield\n"
      "103\tEasy weeknight dinners: 20 recipes\thttps://www.recipes.example.net/weeknight\n";
  return write(1, records, strlen(records)) == (ssize_t)strlen(records) ? 0 : 1;
}
