Person := RECORD
    STRING20 name;
    UNSIGNED1 age;
END;

people := DATASET([{'Ann', 31}, {'Bob', 45}], Person);

adults := people(age >= 18);
sorted := SORT(adults, -age);
OUTPUT(sorted, NAMED('ByAge'));
OUTPUT(COUNT(adults));
