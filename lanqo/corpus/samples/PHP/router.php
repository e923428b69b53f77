<?php

namespace App\Http;

use InvalidArgumentException;

class Router
{
    private array $routes = [];

    public function add(string $method, string $path, callable $handler): void
    {
        $this->routes[strtoupper($method)][$path] = $handler;
    }

    public function dispatch(string $method, string $uri)
    {
        $path = parse_url($uri, PHP_URL_PATH);
        if (!isset($this->routes[$method][$path])) {
            http_response_code(404);
            echo "Not found";
            return null;
        }
        return call_user_func($this->routes[$method][$path], $_GET);
    }
}

$router = new Router();
$router->add('get', '/hello', function ($query) {
    return "Hello, " . htmlspecialchars($query['name'] ?? 'world');
});
echo $router->dispatch($_SERVER['REQUEST_METHOD'], $_SERVER['REQUEST_URI']);
