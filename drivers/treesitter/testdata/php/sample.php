<?php
// A small router and controller for a bookmarks web service.
declare(strict_types=1);

namespace App\Bookmarks;

use InvalidArgumentException;
use JsonException;

interface Repository
{
    public function find(int $id): ?array;
    public function save(array $bookmark): int;
}

final class MemoryRepository implements Repository
{
    private array $rows = [];
    private int $nextId = 1;

    public function find(int $id): ?array
    {
        return $this->rows[$id] ?? null;
    }

    public function save(array $bookmark): int
    {
        $id = $bookmark['id'] ?? $this->nextId++;
        $this->rows[$id] = ['id' => $id] + $bookmark;
        return $id;
    }

    public function all(): array
    {
        return array_values($this->rows);
    }
}

abstract class Controller
{
    public const JSON_FLAGS = JSON_UNESCAPED_SLASHES | JSON_PRETTY_PRINT;

    protected function respond(int $status, $body): string
    {
        http_response_code($status);
        header('Content-Type: application/json');
        return json_encode($body, self::JSON_FLAGS);
    }
}

class BookmarkController extends Controller
{
    public function __construct(private Repository $repository)
    {
    }

    /**
     * Creates a bookmark from a JSON request body.
     */
    public function create(string $body): string
    {
        try {
            $data = json_decode($body, true, 8, JSON_THROW_ON_ERROR);
        } catch (JsonException $e) {
            return $this->respond(400, ['error' => 'invalid JSON: ' . $e->getMessage()]);
        }
        if (!isset($data['url']) || filter_var($data['url'], FILTER_VALIDATE_URL) === false) {
            return $this->respond(422, ['error' => 'a valid url is required']);
        }
        $tags = array_map('strtolower', $data['tags'] ?? []);
        $id = $this->repository->save(['url' => $data['url'], 'tags' => $tags]);
        return $this->respond(201, ['id' => $id]);
    }

    public function show(int $id): string
    {
        $bookmark = $this->repository->find($id);
        if ($bookmark === null) {
            return $this->respond(404, ['error' => "no bookmark $id"]);
        }
        return $this->respond(200, $bookmark);
    }
}

function route(string $method, string $path, BookmarkController $controller, string $body = ''): string
{
    $parts = explode('/', trim($path, '/'));
    switch ($method) {
        case 'POST':
            return $controller->create($body);
        case 'GET':
            if (count($parts) === 2 && ctype_digit($parts[1])) {
                return $controller->show((int) $parts[1]);
            }
            break;
        default:
            throw new InvalidArgumentException("unsupported method {$method}");
    }
    return json_encode(['error' => 'not found']);
}

$controller = new BookmarkController(new MemoryRepository());
$requests = [['POST', '/bookmarks', '{"url": "https://example.org", "tags": ["Docs"]}'], ['GET', '/bookmarks/1', '']];
foreach ($requests as [$method, $path, $body]) {
    echo route($method, $path, $controller, $body), PHP_EOL;
}
for ($i = 0; $i < 3; $i++) {
    $total = ($total ?? 0) + $i * 2;
}
while ($total > 10) {
    $total -= 3;
}
