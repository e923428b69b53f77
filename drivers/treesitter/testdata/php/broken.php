<?php
function total(array $values): int
{
    $sum = 0;
    foreach ($values as $value {
        $sum += $value;
    }
    return $sum
}
