-- wrk: POST of a form body (BODY) to the path given on the command line, one request
-- per connection.
wrk.method = "POST"
wrk.body = os.getenv("BODY")
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Connection"] = "close"
